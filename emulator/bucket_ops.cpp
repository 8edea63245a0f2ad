// Bucket operations: list, create, head, delete.
#include <boost/json.hpp>

#include "base/clock.hpp"
#include "emulator/service.hpp"

namespace qoz::emulator {
namespace json = boost::json;

Service::Result Service::list_buckets(const Request& req) {
  const auto* project = req.header("x-qoz-project-name");
  const auto* type = req.header("x-qoz-bucket-type");
  json::array buckets;
  for (const auto& b : store_->buckets()) {
    if (project && b.project_name != *project) continue;
    if (type && b.type != *type) continue;
    buckets.push_back(json::object{{"Name", b.name},
                                   {"CreationDate", format_rfc3339_ms(b.created)},
                                   {"Location", options_.region.empty() ? "local" : options_.region},
                                   {"ExtranetEndpoint", options_.endpoint_host},
                                   {"IntranetEndpoint", options_.endpoint_host},
                                   {"ProjectName", b.project_name},
                                   {"BucketType", b.type}});
  }
  const std::string owner = options_.credentials.empty() ? "anonymous" : options_.credentials.front().access_key_id;
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = json::serialize(json::object{{"Owner", json::object{{"ID", owner}}}, {"Buckets", std::move(buckets)}});
  return resp;
}

Service::Result Service::create_bucket(const Request& req) {
  BucketInfo info;
  info.name = req.bucket;
  info.created = base::system_now();
  if (const auto* t = req.header("x-qoz-bucket-type")) {
    if (*t != "fns" && *t != "hns") return std::unexpected(errors::invalid_argument("invalid bucket type " + *t));
    info.type = *t;
  }
  if (const auto* p = req.header("x-qoz-project-name")) info.project_name = *p;
  if (const auto* a = req.header("x-qoz-az-redundancy")) {
    if (*a != "single-az" && *a != "multi-az") return std::unexpected(errors::invalid_argument("invalid az redundancy " + *a));
    info.az_redundancy = *a;
  }
  if (const auto* s = req.header("x-qoz-storage-class")) info.storage_class = *s;
  if (auto created = store_->create_bucket(info); !created) return std::unexpected(created.error());
  Response resp;
  resp.set("Location", "/" + req.bucket);
  return resp;
}

Service::Result Service::head_bucket(const Request& req) {
  const auto info = store_->bucket(req.bucket);
  if (!info) return std::unexpected(errors::no_such_bucket(req.bucket));
  Response resp;
  resp.head = true;
  resp.declared_length = 0;
  resp.set("x-qoz-bucket-region", options_.region.empty() ? "local" : options_.region);
  resp.set("x-qoz-storage-class", info->storage_class);
  resp.set("x-qoz-az-redundancy", info->az_redundancy);
  resp.set("x-qoz-project-name", info->project_name);
  resp.set("x-qoz-bucket-type", info->type);
  return resp;
}

Service::Result Service::delete_bucket(const Request& req) {
  if (auto deleted = store_->delete_bucket(req.bucket); !deleted) return std::unexpected(deleted.error());
  Response resp;
  resp.status = 204;
  return resp;
}

}  // namespace qoz::emulator
