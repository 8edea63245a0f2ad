// The operation runner of every object-storage call: check the input once, then per attempt
// translate, send signed, read the answer, write one log line, and on a failure ask the retry
// decision and wait before the next attempt. Included only by the operation sources, which share
// the call helpers at its end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/qoz/client.hpp"
#include "sdk/qoz/input_descriptor.hpp"
#include "sdk/qoz/object/inputs.hpp"
#include "sdk/qoz/request/translators.hpp"
#include "sdk/qoz/response.hpp"

namespace qoz::sdk {

// The module path every attempt line carries; the target is sdk_log_target().
inline constexpr std::string_view kRunnerModule = "qv_qoz_sdk::asynchronous::qoz";

// What the runner knows of a call before the first attempt.
struct CallShape {
  std::string_view operation;
  InputShape shape;
  QozResult<std::string_view> bucket;  // the input's answer (see describe_input)
  std::string_view key;
  const CommonRequestOptions* options;
};

// Writes the one log line of an attempt. `status`/`request_id` come from the output on success.
void log_operation_attempt(const std::string& description, std::uint64_t cost_ms, bool high_latency,
                           const QozError* error, std::int64_t status, std::string_view request_id);

void apply_common_options(const CommonRequestOptions& options, QozRequestContext& context);

// The translation of one attempt: the request and body for the client's current configuration.
using TranslateAttempt = std::function<Translation(const QozClientConfig&)>;

// Where the runner leaves a 2xx answer: the typed half of a call. The runner is compiled once
// (run_operation_call.cpp); only this reader and the wrapper below are made per operation.
class OutputSlot {
 public:
  virtual ~OutputSlot() = default;
  // Reads the answer of a status up to 299 into the slot; its error otherwise.
  virtual boost::asio::awaitable<std::optional<QozError>> read(QozRequest request, http::Response response,
                                                               RequestInfo info, UserMeta meta) = 0;
  // The request facts of the output read (after a read that succeeded).
  virtual const RequestInfo& request_info() const = 0;
};

// The attempts of one call: the error that ended it, or nothing once `slot` holds the output.
boost::asio::awaitable<std::optional<QozError>> run_operation_attempts(QozSdkClient& client, CallShape call,
                                                                       const TranslateAttempt& translate,
                                                                       OutputSlot& slot);

template <class Output, class Reader>
class ReaderSlot final : public OutputSlot {
 public:
  explicit ReaderSlot(Reader& reader) : reader_(reader) {}

  boost::asio::awaitable<std::optional<QozError>> read(QozRequest request, http::Response response,
                                                       RequestInfo info, UserMeta meta) override {
    // Named awaitables: GCC 12 mishandles temporaries spanning a co_await.
    auto step = reader_(std::move(request), std::move(response), std::move(info), std::move(meta));
    auto result = co_await std::move(step);
    if (!result) co_return std::move(result.error());
    output.emplace(std::move(*result));
    co_return std::nullopt;
  }
  const RequestInfo& request_info() const override { return output->request_info; }

  std::optional<Output> output;

 private:
  Reader& reader_;
};

// `translate`: (const QozClientConfig&) -> Translation. `reader`: an output reader
// (QozRequest, http::Response, RequestInfo, UserMeta) -> awaitable<QozResult<Output>>.
template <class Output, class Translate, class Reader>
boost::asio::awaitable<QozResult<Output>> run_operation_call(QozSdkClient& client, CallShape call,
                                                             Translate translate, Reader reader) {
  ReaderSlot<Output, Reader> slot(reader);
  const TranslateAttempt attempt = std::ref(translate);
  auto run = run_operation_attempts(client, call, attempt, slot);
  auto failure = co_await std::move(run);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(*slot.output);
}

namespace calls {

// The helpers below only assemble a call: the returned operation starts when awaited, and the
// input (borrowed by the caller for the whole call) is read then.
template <class Output, class Input, class Translate, class Reader>
boost::asio::awaitable<QozResult<Output>> call(QozSdkClient& client, std::string_view operation, InputShape shape,
                                               std::string_view key, const Input& input, Translate translate,
                                               Reader reader) {
  const CallShape shape_of_call{operation, shape, input.bucket, key, &input.options};
  return run_operation_call<Output>(
      client, shape_of_call, [&input, translate](const QozClientConfig& config) { return translate(input, config); },
      std::move(reader));
}

template <class Output, class Input, class Translate, class Reader>
boost::asio::awaitable<QozResult<Output>> keyed(QozSdkClient& client, std::string_view operation, const Input& input,
                                                Translate translate, Reader reader) {
  return call<Output>(client, operation, InputShape::keyed, input.key, input, translate, std::move(reader));
}

template <class Output, class Input, class Translate, class Reader>
boost::asio::awaitable<QozResult<Output>> bucket_level(QozSdkClient& client, std::string_view operation,
                                                       const Input& input, Translate translate, Reader reader) {
  return call<Output>(client, operation, InputShape::bucket_only, {}, input, translate, std::move(reader));
}

// A lookup of the same bucket made on behalf of `input`: it keeps the caller's host and date.
template <class Lookup, class Input>
Lookup lookup_on_behalf_of(const Input& input) {
  Lookup lookup;
  lookup.bucket = input.bucket;
  lookup.options.host_override = input.options.host_override;
  lookup.options.request_date = input.options.request_date;
  return lookup;
}

}  // namespace calls

}  // namespace qoz::sdk
