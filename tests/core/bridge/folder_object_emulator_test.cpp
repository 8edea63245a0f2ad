// A folder that another client stored on a bucket (flat or hierarchical) as an object without
// "/" ("P/y", its folder marker in the object's metadata), alone or with its "/" form "P/y/" beside
// it, over the real bridge against qoz-emulator: whichever way the core came to know it (a listing
// or a lookup by name), it is listed once, a rename moves it whole to one object, rmdir removes
// every object it is stored as, and a change of mode or times is stored on the object it is; what
// the service holds afterwards is what a fresh core lists. The same holds for a folder the core
// knows by its "/" key ("P/y/") when another client then stores "P/y" with the marker; a plain file
// "P/y" is not the folder's and stays. Folders of a space send no request to a key without "/".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/dir/core_dir.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/open/core_create.hpp"
#include "core/open/core_open.hpp"
#include "core/rename/core_rename.hpp"
#include "core/sync/core_sync.hpp"
#include "tests/core/support/emulator_cores.hpp"
#include "tests/core/support/read_write_entries.hpp"

namespace qoz::fs {
namespace {

using Keys = std::set<std::string>;

enum class Content { empty, file, subfolder };
enum class Met { listing, lookup };
enum class Op { rename, rmdir, chmod, utimes };
// "y" alone, or "y" and "y/" (empty or holding bytes); or "y/", known to the core as it is, and
// then "y" stored beside it by another client: with the marker (empty or holding bytes) or as a file.
enum class Stored { once, twice, twice_with_data, slash_then_marker, slash_then_marker_with_data, slash_then_file };

const char* name_of(Content c) {
  switch (c) {
    case Content::empty: return "empty";
    case Content::file: return "with a file";
    case Content::subfolder: return "with a sub-folder";
  }
  return "";
}
const char* name_of(Stored s) {
  switch (s) {
    case Stored::once: return "stored once";
    case Stored::twice: return "stored twice";
    case Stored::twice_with_data: return "stored twice, bytes in its \"/\" form";
    case Stored::slash_then_marker: return "known as y/, then y added with the marker";
    case Stored::slash_then_marker_with_data: return "known as y/, then y added with the marker and bytes";
    case Stored::slash_then_file: return "known as y/, then a file y added";
  }
  return "";
}
const char* name_of(Met m) { return m == Met::listing ? "met by a listing" : "met by a lookup"; }
const char* name_of(Op o) {
  switch (o) {
    case Op::rename: return "rename";
    case Op::rmdir: return "rmdir";
    case Op::chmod: return "chmod";
    case Op::utimes: return "utimes";
  }
  return "";
}

constexpr FileTime kWhen = 132223104000000000ULL;  // 2020-01-01

class FolderObjectOverEmulator : public testing::EmulatorCoresTest {
 protected:
  FolderObjectOverEmulator() : EmulatorCoresTest("folder-object-emulator") {}

  // A mount of the prefix `prefix` of `config`'s bucket or space.
  ScopedCore mount(FuseConfig config, const std::string& prefix) {
    config.prefix = prefix;
    return scoped_core(config);
  }
  template <class T>
  static auto run(const FuseDispatcher& d, boost::asio::awaitable<T> call) {
    return base::block_on(d.bridge->runtime(), std::move(call)).value();
  }
  // Every key the service holds below the mount's prefix, without the prefix.
  static Keys keys(const FuseDispatcher& d, const std::string& prefix) {
    auto listed = run(d, d.bridge->list_objects(prefix + "/", 1000));
    EXPECT_TRUE(listed) << listed.error().display();
    Keys out;
    if (listed) {
      for (const auto& object : *listed) out.insert(object.key.substr(prefix.size() + 1));
    }
    return out;
  }
  // The names a listing of the folder `ino` shows, each once.
  static std::set<std::string> names(const FuseDispatcher& d, std::uint64_t ino) {
    auto listing = run(d, populate_dir_children(d, ino));
    EXPECT_TRUE(listing) << listing.error().display();
    std::set<std::string> out;
    if (listing) {
      for (const auto& e : (*listing)->entries) EXPECT_TRUE(out.insert(e.name).second) << e.name << " listed twice";
    }
    return out;
  }
  // The folder "y" of the root as the core comes to know it: its inode number.
  static std::uint64_t meet(const FuseDispatcher& d, Met met) {
    if (met == Met::listing) {
      EXPECT_TRUE(names(d, kRootIno).contains("y"));
      return d.inode_table->find_child_ino(kRootIno, "y").value_or(0);
    }
    auto found = run(d, lookup(d, LookupRequest{kRootIno, "y", {}}));
    EXPECT_TRUE(found) << found.error().display();
    return found ? found->ino : 0;
  }
  static std::expected<void, FsError> apply(const FuseDispatcher& d, Op op, std::uint64_t ino) {
    switch (op) {
      // As the mount asks it: a folder rename never replaces what is at the new name.
      case Op::rename: return run(d, rename(d, RenameHooks{}, RenameArgs{kRootIno, "y", kRootIno, "z", true, {}}));
      case Op::rmdir: return rmdir_entry(d, EntryOpHooks{}, {}, kRootIno, "y", std::nullopt);
      case Op::chmod: {
        auto done = setattr(d, SetattrRequest{.ino = ino, .mode = 0700});
        if (!done) return std::unexpected(done.error());
        return {};
      }
      case Op::utimes: {
        auto done = setattr(d, SetattrRequest{.ino = ino, .atime = TimeOrNow::at(kWhen), .mtime = TimeOrNow::at(kWhen)});
        if (!done) return std::unexpected(done.error());
        return {};
      }
    }
    return {};
  }
};

TEST_F(FolderObjectOverEmulator, AFolderStoredWithoutSlashIsWorkedOnAsItsObject) {
  struct Kind {
    const char* bucket;  // flat or hierarchical
    Stored form;
  };
  const std::vector<Kind> kinds = {{"bkt", Stored::once},
                                   {"bkt", Stored::twice},
                                   {"tree", Stored::once},
                                   {"tree", Stored::twice},
                                   {"bkt", Stored::slash_then_marker},
                                   {"bkt", Stored::slash_then_marker_with_data},
                                   {"bkt", Stored::slash_then_file},
                                   {"tree", Stored::slash_then_marker},
                                   {"tree", Stored::slash_then_marker_with_data},
                                   {"tree", Stored::slash_then_file}};
  int row = 0;
  for (const auto& [bucket, form] : kinds) {
    for (const Content content : {Content::empty, Content::file, Content::subfolder}) {
      for (const Met met : {Met::listing, Met::lookup}) {
        for (const Op op : {Op::rename, Op::rmdir, Op::chmod, Op::utimes}) {
          SCOPED_TRACE(fmt::format("{}, {}, {}, {}, {}", bucket, name_of(form), name_of(content), name_of(met),
                                   name_of(op)));
          const std::string p = fmt::format("r{}", row++);  // each row under a prefix of its own
          auto d = mount(qoz_config(bucket), p);
          ASSERT_TRUE(d);
          const auto put = [&](const std::string& key, std::map<std::string, std::string> meta) {
            auto stored = run(*d, d->bridge->put_object(p + "/" + key, std::move(meta), std::nullopt));
            ASSERT_TRUE(stored);
          };
          // Which object a key came from, to tell whose metadata the folder ends with.
          const bool slash_first = form == Stored::slash_then_marker ||
                                   form == Stored::slash_then_marker_with_data || form == Stored::slash_then_file;
          if (!slash_first) put("y", {{"x-qoz-directory", "true"}, {"origin", "y"}});
          if (form == Stored::twice || slash_first) put("y/", {{"origin", "y/"}});
          Keys below;  // the keys below the folder, without "y/"
          if (content == Content::file) below = {"f"};
          if (content == Content::subfolder) below = {"s/", "s/g"};
          for (const auto& key : below) put("y/" + key, {});
          // Once the core knows the folder by "y/", another client stores "y" beside it.
          std::uint64_t known = 0;
          if (slash_first) {
            known = meet(*d, met);
            ASSERT_NE(known, 0u);
            if (form == Stored::slash_then_marker) put("y", {{"x-qoz-directory", "true"}, {"origin", "y"}});
            if (form == Stored::slash_then_marker_with_data) {
              ASSERT_TRUE(emu_->put_object(bucket, p + "/y", "bytes"));
              ASSERT_TRUE(run(*d, d->bridge->set_object_meta(p + "/y", {{"x-qoz-directory", "true"}})));
            }
            if (form == Stored::slash_then_file) put("y", {{"origin", "y"}});
          }
          Keys seeded{"y"};
          if (form != Stored::once) seeded.insert("y/");
          for (const auto& key : below) seeded.insert("y/" + key);
          // A hierarchical bucket adds the folders above each key ("", "y/", …).
          const Keys before = keys(*d, p);
          if (bucket == std::string_view("bkt")) {
            ASSERT_EQ(before, seeded);
          }
          for (const auto& key : seeded) ASSERT_TRUE(before.contains(key)) << key;

          const std::uint64_t ino = slash_first ? known : meet(*d, met);
          ASSERT_NE(ino, 0u);
          const std::string held = p + (slash_first ? "/y/" : "/y");
          EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), held);
          // What the folder is: "y" stays when it is a file, and the folder shows the metadata of
          // the key the core holds.
          const bool file_beside = form == Stored::slash_then_file;
          const std::string origin = slash_first ? "y/" : "y";

          const auto answer = apply(*d, op, ino);
          // What the service holds afterwards, as a fresh core lists it.
          auto fresh = mount(qoz_config(bucket), p);
          ASSERT_TRUE(fresh);
          const auto listed = names(*fresh, kRootIno);
          switch (op) {
            case Op::rename: {
              if (form == Stored::slash_then_marker_with_data) {
                // Its bytes would be lost: refused before anything moves.
                ASSERT_FALSE(answer);
                EXPECT_TRUE(answer.error().is_internal()) << answer.error().display();  // EIO to the caller
                EXPECT_EQ(keys(*d, p), before);
                EXPECT_EQ(emu_->object_data(bucket, p + "/y"), std::optional<std::string>("bytes"));
                EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), held);
                EXPECT_EQ(listed, std::set<std::string>{"y"});
                break;
              }
              ASSERT_TRUE(answer) << answer.error().display();
              // The folder's own object moves to the folder key the rename names, its metadata along.
              Keys after{"z/"};
              for (const auto& key : before) {
                if (key != "y" || file_beside) after.insert(key.starts_with("y/") ? "z/" + key.substr(2) : key);
              }
              EXPECT_EQ(keys(*d, p), after);
              EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + "/z/");
              EXPECT_EQ(listed, (file_beside ? std::set<std::string>{"y", "z"} : std::set<std::string>{"z"}));
              auto moved = run(*d, d->bridge->stat_for_meta(p + "/z/")).value();
              ASSERT_TRUE(moved);
              EXPECT_FALSE(moved->is_file);
              if (!slash_first) {
                EXPECT_EQ(moved->user_meta.at("x-qoz-directory"), "true");
              }
              EXPECT_EQ(moved->user_meta.at("origin"), origin);
              Keys shown;
              for (const auto& name : names(*fresh, *fresh->inode_table->find_child_ino(kRootIno, "z"))) {
                shown.insert(name);
              }
              EXPECT_EQ(shown, content == Content::empty ? Keys{} : Keys{content == Content::file ? "f" : "s"});
              break;
            }
            case Op::rmdir:
              if (content == Content::empty) {
                ASSERT_TRUE(answer) << answer.error().display();
                Keys after = before;
                if (!file_beside) after.erase("y");
                after.erase("y/");
                EXPECT_EQ(keys(*d, p), after);
                EXPECT_EQ(listed, (file_beside ? std::set<std::string>{"y"} : std::set<std::string>{}));
              } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), FsError::errno_value(err::enotempty));
                EXPECT_EQ(keys(*d, p), before);
                EXPECT_EQ(listed, std::set<std::string>{"y"});
              }
              break;
            case Op::chmod:
            case Op::utimes: {
              ASSERT_TRUE(answer) << answer.error().display();
              EXPECT_EQ(keys(*d, p), before);
              EXPECT_EQ(listed, std::set<std::string>{"y"});
              auto stat = run(*d, d->bridge->stat_for_meta(held)).value();
              ASSERT_TRUE(stat);
              EXPECT_FALSE(stat->is_file);
              const PosixMeta stored = parse_posix_meta(stat->user_meta);
              if (op == Op::chmod) {
                EXPECT_EQ(stored.mode, std::optional<std::uint32_t>(040700));
              } else {
                EXPECT_EQ(stored.mtime, std::optional<FileTime>(kWhen));
              }
              break;
            }
          }
        }
      }
    }
  }
}

// A folder stored as "P/y" and "P/y/" whose removal fails: the form the mount does not hold goes
// first, so whatever fails, the object that holds what the mount shows stays, the error is
// answered, and the folder is listed as before. Where the mount holds "P/y/" and another client
// stored "P/y" with the marker beside it, a failed HEAD of "P/y" ends the rmdir before anything is
// deleted.
TEST_F(FolderObjectOverEmulator, AFolderStoredTwiceStaysAsShownWhenItsRemovalFails) {
  struct Row {
    const char* bucket;
    Stored form;             // twice: the mount holds "y"; slash_then_marker: it holds "y/"
    const char* refused;     // the request on "y" answered 403
    std::set<std::string> left;  // which of "y" and "y/" the service holds afterwards
  };
  const std::vector<Row> rows = {
      {"bkt", Stored::twice, "DeleteObject", {"y"}},
      {"tree", Stored::twice, "DeleteObject", {"y"}},
      {"bkt", Stored::slash_then_marker, "DeleteObject", {"y", "y/"}},
      {"tree", Stored::slash_then_marker, "DeleteObject", {"y", "y/"}},
      {"bkt", Stored::slash_then_marker, "HeadObject", {"y", "y/"}},
      {"tree", Stored::slash_then_marker, "HeadObject", {"y", "y/"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}, {} refused", row.bucket, name_of(row.form), row.refused));
    const std::string p = fmt::format("failed-rmdir{}", n++);
    auto d = mount(qoz_config(row.bucket), p);
    ASSERT_TRUE(d);
    const bool slash_first = row.form == Stored::slash_then_marker;
    const std::map<std::string, std::string> marker = {{"x-qoz-directory", "true"}, {"mode", "16832"}};
    if (slash_first) {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/", {{"mode", "16832"}}, std::nullopt)));
    } else {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", marker, std::nullopt)));
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/", {}, std::nullopt)));
    }
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + (slash_first ? "/y/" : "/y"));
    if (slash_first) {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", marker, std::nullopt)));
    }
    emulator::FaultRule refused;
    refused.operation = row.refused;
    refused.key_regex = "^" + p + "/y$";
    refused.count = -1;
    refused.status = 403;
    emu_->faults().add(refused);
    const auto answer = apply(*d, Op::rmdir, ino);
    emu_->faults().clear();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), FsError::errno_value(err::eacces));
    std::set<std::string> left;
    for (const char* key : {"y", "y/"}) {
      if (emu_->object_data(row.bucket, p + "/" + key)) left.insert(key);
    }
    EXPECT_EQ(left, row.left);
    auto fresh = mount(qoz_config(row.bucket), p);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(names(*fresh, kRootIno), std::set<std::string>{"y"});
    auto again = run(*fresh, lookup(*fresh, LookupRequest{kRootIno, "y", {}}));
    ASSERT_TRUE(again) << again.error().display();
    std::shared_lock lock(again->inode->state_lock);
    EXPECT_EQ(again->inode->state.mode.value_or(0), 040700u);
  }
}

// A folder stored in both forms, one of which another client rewrites with bytes while rmdir is
// between its listing (or HEAD) of that form and the delete: the rewritten object is theirs and
// stays, the object the mount holds goes, and the rmdir succeeds. The folder the service then holds
// is the other client's.
TEST_F(FolderObjectOverEmulator, AFolderFormRewrittenDuringRmdirStays) {
  for (const Stored form : {Stored::twice, Stored::slash_then_marker}) {
    SCOPED_TRACE(name_of(form));
    const std::string p = fmt::format("rw{}", static_cast<int>(form));
    auto d = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(d);
    const bool slash_first = form == Stored::slash_then_marker;
    // The mount holds "y" (its "/" form listed beside it) or "y/" (its twin "y" found by a HEAD).
    const std::string other = slash_first ? "y" : "y/";
    if (!slash_first) {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}}, std::nullopt)));
    }
    ASSERT_TRUE(run(*d, d->bridge->create_dir_marker(p + "/y/")));
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    if (slash_first) {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}}, std::nullopt)));
    }

    // The delete of the other form waits a moment before it runs; meanwhile its client rewrites it.
    emulator::FaultRule held;
    held.operation = "DeleteObject";
    held.key_regex = "^" + p + "/" + other + "$";
    held.delay = std::chrono::milliseconds(1500);
    emu_->faults().add(held);
    std::thread rewriter([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (emu_->faults().pending() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(emu_->put_object("bkt", p + "/" + other, "bytes"));
    });
    const auto answer = apply(*d, Op::rmdir, ino);
    rewriter.join();
    emu_->faults().clear();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(keys(*d, p), Keys{other});
    EXPECT_EQ(emu_->object_data("bkt", p + "/" + other), std::optional<std::string>("bytes"));
    // It stayed because the delete was conditioned on the version seen: the service refused it.
    const auto requests = emu_->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const emulator::RequestRecord& r) {
      return r.operation == "DeleteObject" && r.key == p + "/" + other && r.status == 412 && r.header("If-Match");
    }));
  }
}

// A file open for writing below a folder whose rename fails in a way that is known keeps its
// writer, and what it writes after the rename is stored: a rename refused before anything moved
// (the folder's other form holds bytes the move would lose) leaves it under the old name; a move
// that is done but could not remove the other client's "y" left under the old name is committed,
// the file writing on under the new name, and answers that delete's error. Neither is reported as
// an uncertain outcome.
TEST_F(FolderObjectOverEmulator, AFolderRenameThatFailsKnowinglyLeavesWritersBelowItWriting) {
  struct Row {
    Stored form;
    bool twin_delete_refused;  // the delete of the other client's "y" after the move is refused (403)
    const char* file_at;       // where the file's object ends, below the mount's prefix
    const char* logged;
  };
  const std::vector<Row> rows = {
      {Stored::twice_with_data, false, "y/f", "rename: refused before anything moved"},
      {Stored::slash_then_marker_with_data, false, "y/f", "rename: refused before anything moved"},
      {Stored::slash_then_marker, true, "z/f", "rename: moved; an object stays under the old name"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(name_of(row.form));
    const std::string p = fmt::format("wr{}", n++);
    auto d = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(d);
    const bool slash_first = row.form != Stored::twice_with_data;
    if (slash_first) {
      ASSERT_TRUE(run(*d, d->bridge->create_dir_marker(p + "/y/")));
    } else {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}}, std::nullopt)));
    }
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    auto created = create(*d, EntryOpHooks{},
                          CreateRequest{"f", ino, {}, 0644, open_flags::rdwr | open_flags::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    const std::string first = "written before the rename;";
    const std::string second = " and after it";
    auto written =
        write(*d, created->ino, created->fh, 0, std::as_bytes(std::span(first.data(), first.size())), false, 0);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(flush(*d, created->ino, created->fh));
    // Another client stores the folder's other form: holding bytes, or an empty "y" with the marker.
    std::string other;
    if (row.form == Stored::twice_with_data) {
      other = "y/";
      ASSERT_TRUE(emu_->put_object("bkt", p + "/y/", "bytes"));
    } else {
      other = "y";
      ASSERT_TRUE(emu_->put_object("bkt", p + "/y", row.form == Stored::slash_then_marker ? "" : "bytes"));
      ASSERT_TRUE(run(*d, d->bridge->set_object_meta(p + "/y", {{"x-qoz-directory", "true"}})));
    }
    const auto stored_other = emu_->object_data("bkt", p + "/" + other);
    if (row.twin_delete_refused) {
      emulator::FaultRule refused;
      refused.operation = "DeleteObject";
      refused.key_regex = "^" + p + "/y$";
      refused.count = -1;
      refused.status = 403;
      emu_->faults().add(refused);
    }

    base::log::LogCapture capture("qoz_fuse_lite=info");
    const auto answer = apply(*d, Op::rename, ino);
    emu_->faults().clear();
    ASSERT_FALSE(answer);
    if (row.twin_delete_refused) {
      EXPECT_EQ(answer.error(), FsError::errno_value(err::eacces));
      EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + "/z/");
    } else {
      EXPECT_TRUE(answer.error().is_internal()) << answer.error().display();  // EIO to the caller
      EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + (slash_first ? "/y/" : "/y"));
    }
    EXPECT_FALSE(capture.contains("backend outcome uncertain"));
    EXPECT_TRUE(capture.contains(row.logged));
    if (row.twin_delete_refused) {
      EXPECT_TRUE(capture.contains("rename: QOZ rename failed"));
    }

    written = write(*d, created->ino, created->fh, first.size(),
                    std::as_bytes(std::span(second.data(), second.size())), false, 0);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(flush(*d, created->ino, created->fh));
    ASSERT_TRUE(release(*d, created->ino, created->fh));
    EXPECT_EQ(emu_->object_data("bkt", p + "/" + row.file_at), std::optional<std::string>(first + second));
    EXPECT_EQ(emu_->object_data("bkt", p + "/" + other), stored_other);  // the other client's object stays
  }
}

// A folder the mount holds by its "/" key beside which another client stored "P/y" as a folder
// by its stored mode alone (no marker): rmdir asks a listing of "P/y" whether it still is that
// object. Changed meanwhile, "P/y" is the other client's version and stays; gone meanwhile, there
// is nothing more to delete; either way the empty folder is removed.
TEST_F(FolderObjectOverEmulator, AFolderTwinChangedWhileRmdirLooksAtItIsLeftToItsClient) {
  for (const bool rewritten : {true, false}) {
    SCOPED_TRACE(rewritten ? "rewritten" : "deleted");
    const std::string p = fmt::format("mt{}", rewritten ? 1 : 0);
    auto d = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(d);
    auto other = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(other);
    ASSERT_TRUE(run(*d, d->bridge->create_dir_marker(p + "/y/")));
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"mode", "16877"}}, std::nullopt)));
    // Every listing waits a moment; the one after the HEAD of "P/y" is the one that confirms it.
    emulator::FaultRule held;
    held.operation = "ListObjectsType2";
    held.count = -1;
    held.delay = std::chrono::milliseconds(1500);
    emu_->clear_requests();
    emu_->faults().add(held);
    std::thread meanwhile([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      const auto headed = [&] {
        const auto requests = emu_->requests();
        return std::any_of(requests.begin(), requests.end(), [&](const emulator::RequestRecord& r) {
          return r.operation == "HeadObject" && r.key == p + "/y";
        });
      };
      while (!headed() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (rewritten) {
        EXPECT_TRUE(emu_->put_object("bkt", p + "/y", "bytes"));
      } else {
        EXPECT_TRUE(run(*other, other->bridge->delete_object(p + "/y", std::nullopt)));
      }
    });
    const auto answer = apply(*d, Op::rmdir, ino);
    meanwhile.join();
    emu_->faults().clear();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(keys(*d, p), rewritten ? Keys{"y"} : Keys{});
    if (rewritten) {
      EXPECT_EQ(emu_->object_data("bkt", p + "/y"), std::optional<std::string>("bytes"));
    }
  }
}

// A file the mount wrote whose key another client then turned into a folder (the file deleted and
// a folder marker "P/f/" stored): its rename is refused before anything moves, as a folder is not
// moved as a file, and its writer goes on, what it writes after the refusal being stored.
TEST_F(FolderObjectOverEmulator, AFileTurnedIntoAFolderIsNotMovedAndItsWriterGoesOn) {
  const std::string p = "turned";
  auto d = mount(qoz_config("bkt"), p);
  ASSERT_TRUE(d);
  auto other = mount(qoz_config("bkt"), p);
  ASSERT_TRUE(other);
  auto created = create(
      *d, EntryOpHooks{},
      CreateRequest{"f", kRootIno, {}, 0644, open_flags::rdwr | open_flags::create, std::nullopt, {}, true});
  ASSERT_TRUE(created) << created.error().display();
  const std::string first = "written before the rename;";
  const std::string second = " and after it";
  auto written = write(*d, created->ino, created->fh, 0, std::as_bytes(std::span(first.data(), first.size())), false, 0);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_TRUE(flush(*d, created->ino, created->fh));
  ASSERT_TRUE(run(*other, other->bridge->delete_object(p + "/f", std::nullopt)));
  ASSERT_TRUE(emu_->put_object("bkt", p + "/f/", ""));

  base::log::LogCapture capture("qoz_fuse_lite=info");
  const auto answer = run(*d, rename(*d, RenameHooks{}, RenameArgs{kRootIno, "f", kRootIno, "g", false, {}}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_internal()) << answer.error().display();  // EIO to the caller
  EXPECT_TRUE(capture.contains("rename folder is not allowed"));
  EXPECT_TRUE(capture.contains("rename: refused before anything moved"));
  EXPECT_FALSE(capture.contains("backend outcome uncertain"));

  written = write(*d, created->ino, created->fh, first.size(), std::as_bytes(std::span(second.data(), second.size())),
                  false, 0);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_TRUE(flush(*d, created->ino, created->fh));
  ASSERT_TRUE(release(*d, created->ino, created->fh));
  EXPECT_EQ(emu_->object_data("bkt", p + "/f"), std::optional<std::string>(first + second));
  EXPECT_EQ(emu_->object_data("bkt", p + "/f/"), std::optional<std::string>(""));
  EXPECT_EQ(emu_->object_data("bkt", p + "/g"), std::nullopt);
}

// A folder the mount holds by its "/" key that another client also stored as "P/y" with the
// marker: after the move, "P/y" is deleted only while it is the version its HEAD saw. Rewritten
// since (412), it is theirs and stays; gone already (404) is a delete done; the rename succeeds
// either way. A failed HEAD of "P/y" ends the rename before anything moves, as a failure whose
// outcome the bridge does not vouch for.
TEST_F(FolderObjectOverEmulator, AFolderTwinChangedDuringItsRenameIsLeftToItsClient) {
  using State = bridge::NCBridge::RenameFailure::State;
  enum class Meanwhile { rewritten, deleted, head_refused };
  struct Row {
    Meanwhile what;
    std::optional<State> failed;  // none: the rename succeeds
    std::set<std::string> left;   // which of "y", "y/" and "z/" the service holds afterwards
  };
  const std::vector<Row> rows = {
      {Meanwhile::rewritten, std::nullopt, {"y", "z/"}},
      {Meanwhile::deleted, std::nullopt, {"z/"}},
      {Meanwhile::head_refused, State::unknown, {"y", "y/"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    const std::string p = fmt::format("tw{}", n++);
    auto d = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(d);
    auto other = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(other);
    ASSERT_TRUE(run(*d, d->bridge->create_dir_marker(p + "/y/")));
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}}, std::nullopt)));
    emulator::FaultRule rule;
    rule.key_regex = "^" + p + "/y$";
    if (row.what == Meanwhile::head_refused) {
      rule.operation = "HeadObject";
      rule.count = -1;
      rule.status = 403;
    } else {
      // The delete of "y" after the move waits a moment; meanwhile its client changes it.
      rule.operation = "DeleteObject";
      rule.delay = std::chrono::milliseconds(1500);
    }
    emu_->faults().add(rule);
    std::thread meanwhile([&] {
      if (row.what == Meanwhile::head_refused) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (emu_->faults().pending() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (row.what == Meanwhile::rewritten) {
        EXPECT_TRUE(emu_->put_object("bkt", p + "/y", "bytes"));
      } else {
        EXPECT_TRUE(run(*other, other->bridge->delete_object(p + "/y", std::nullopt)));
      }
    });
    const auto moved = run(*d, d->bridge->rename_with_outcome(p + "/y/", p + "/z/", true, true));
    meanwhile.join();
    emu_->faults().clear();
    if (!row.failed) {
      EXPECT_TRUE(moved) << moved.error().error.display();
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().state, *row.failed);
    }
    std::set<std::string> left;
    for (const char* key : {"y", "y/", "z/"}) {
      if (emu_->object_data("bkt", p + "/" + key)) left.insert(key);
    }
    EXPECT_EQ(left, row.left);
    if (row.what == Meanwhile::rewritten) {
      EXPECT_EQ(emu_->object_data("bkt", p + "/y"), std::optional<std::string>("bytes"));
    }
  }
}

// A folder stored as "P/y" with its "/" form "P/y/" beside it, into whose "/" form another client
// writes bytes while the folder moves: the move carries them to "P/z/", and the folder object,
// which would take that key, is not moved onto them. The bytes stay at the new name, the keys
// below are there too, "P/y" stays under the old name, the move is committed (the folder is known
// at its new name) and the error is answered. Bytes written before the walk of a flat bucket lists
// "P/y/", into its copy before that copy is looked at or after (before the folder object is copied
// onto it), or into a hierarchical bucket's folder while its own move runs or before the folder
// object is copied onto it.
TEST_F(FolderObjectOverEmulator, BytesWrittenIntoAMovingFolderMarkerStay) {
  struct Row {
    const char* bucket;
    const char* delayed;      // the request that waits while the other client writes
    const char* delayed_key;  // its key below the prefix ("" for a listing)
    int passed;               // requests of that operation and key let through before it
    const char* written;      // the key the other client writes
  };
  const std::vector<Row> rows = {
      {"bkt", "ListObjectsType2", "", 0, "y/"},
      {"bkt", "HeadObject", "z/", 0, "z/"},
      {"bkt", "CopyObject", "z/", 1, "z/"},  // the walk's copy of "y/" goes first
      {"tree", "RenameObject", "y/", 0, "y/"},
      {"tree", "CopyObject", "z/", 0, "z/"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {} {} delayed", row.bucket, row.delayed, row.delayed_key));
    const std::string p = fmt::format("mb{}", n++);
    auto d = mount(qoz_config(row.bucket), p);
    ASSERT_TRUE(d);
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}}, std::nullopt)));
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/", {}, std::nullopt)));
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/f", {}, std::nullopt)));
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    const bool listing = std::string_view(row.delayed) == "ListObjectsType2";
    emulator::FaultRule held;
    held.operation = row.delayed;
    if (!listing) held.key_regex = "^" + p + "/" + row.delayed_key + "$";
    emu_->clear_requests();
    if (row.passed > 0) {
      emulator::FaultRule passed = held;
      passed.count = row.passed;
      emu_->faults().add(passed);
    }
    held.count = listing ? -1 : 1;  // a listing is told from others by when it comes
    held.delay = std::chrono::milliseconds(1500);
    emu_->faults().add(held);
    std::thread writer([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      const auto due = [&] {
        if (!listing) return emu_->faults().pending() == 0;
        // The walk lists once the "/" form has been looked at.
        const auto requests = emu_->requests();
        return std::any_of(requests.begin(), requests.end(), [&](const emulator::RequestRecord& r) {
          return r.operation == "HeadObject" && r.key == p + "/y/";
        });
      };
      while (!due() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(emu_->put_object(row.bucket, p + "/" + row.written, "bytes"));
    });
    base::log::LogCapture capture("qoz_fuse_lite=info");
    const auto answer = apply(*d, Op::rename, ino);
    writer.join();
    emu_->faults().clear();
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_TRUE(answer.error().is_internal()) << answer.error().display();  // EIO to the caller
    }
    EXPECT_EQ(emu_->object_data(row.bucket, p + "/z/"), std::optional<std::string>("bytes"));
    EXPECT_EQ(emu_->object_data(row.bucket, p + "/z/f"), std::optional<std::string>(""));
    EXPECT_TRUE(emu_->object_data(row.bucket, p + "/y").has_value());
    EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + "/z/");
    EXPECT_TRUE(capture.contains("rename: moved; an object stays under the old name"));
    EXPECT_FALSE(capture.contains("backend outcome uncertain"));
  }
}

// The last steps of the rename of a folder stored as "P/y" and "P/y/" on a flat bucket, where the
// folder object takes the key of the "/" form's copy "P/z/", each failing or meeting another
// client's change, with a file open for writing below the folder. Everything below has moved by
// then: whatever stops the rename leaves "P/y" under the old name, commits the move (the folder and
// the file are known at the new name, the file writes on there) and answers the error; a copy gone
// meanwhile is a free key the folder object takes, and "P/y" gone or rewritten before its delete
// is its client's.
TEST_F(FolderObjectOverEmulator, TheFolderObjectsLastStepsEndKnowingWhatMoved) {
  struct Row {
    const char* what;
    const char* operation;  // the request the rule applies to
    const char* key;        // its key below the prefix
    int passed;             // requests of that operation and key let through before it
    int status;             // its answer; 0: it waits while the other client acts
    const char* meanwhile;  // what the other client does while it waits: "delete" or "write" the key
    std::optional<int> error;  // the rename's errno; none: it succeeds
    bool y_stays;           // "P/y" is still under the old name afterwards
  };
  const std::vector<Row> rows = {
      {"copy gone before its HEAD", "HeadObject", "z/", 0, 0, "delete", std::nullopt, false},
      {"HEAD refused", "HeadObject", "z/", 0, 403, "", err::eacces, true},
      {"copy gone before the folder object's copy", "CopyObject", "z/", 1, 404, "", err::enoent, true},
      {"folder object's copy refused", "CopyObject", "z/", 1, 403, "", err::eacces, true},
      {"y gone before its delete", "DeleteObject", "y", 0, 0, "delete", std::nullopt, false},
      {"y rewritten before its delete", "DeleteObject", "y", 0, 0, "write", std::nullopt, true},
      {"delete of y refused", "DeleteObject", "y", 0, 403, "", err::eacces, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string p = fmt::format("ls{}", n++);
    auto d = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(d);
    auto other_client = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(other_client);
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}, {"mode", "16832"}},
                                              std::nullopt)));
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/", {}, std::nullopt)));
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    auto created = create(*d, EntryOpHooks{},
                          CreateRequest{"f", ino, {}, 0644, open_flags::rdwr | open_flags::create, std::nullopt, {}, true});
    ASSERT_TRUE(created) << created.error().display();
    const std::string first = "written before the rename;";
    const std::string second = " and after it";
    auto written =
        write(*d, created->ino, created->fh, 0, std::as_bytes(std::span(first.data(), first.size())), false, 0);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(flush(*d, created->ino, created->fh));

    emulator::FaultRule rule;
    rule.operation = row.operation;
    rule.key_regex = "^" + p + "/" + row.key + "$";
    if (row.passed > 0) {
      emulator::FaultRule passed = rule;
      passed.count = row.passed;
      emu_->faults().add(passed);
    }
    if (row.status != 0) {
      rule.status = row.status;
    } else {
      rule.delay = std::chrono::milliseconds(1500);
    }
    emu_->faults().add(rule);
    std::thread other([&] {
      if (row.status != 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (emu_->faults().pending() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (std::string_view(row.meanwhile) == "write") {
        EXPECT_TRUE(emu_->put_object("bkt", p + "/" + row.key, "bytes"));
      } else {
        EXPECT_TRUE(run(*other_client, other_client->bridge->delete_object(p + "/" + row.key, std::nullopt)));
      }
    });
    base::log::LogCapture capture("qoz_fuse_lite=info");
    const auto answer = apply(*d, Op::rename, ino);
    other.join();
    emu_->faults().clear();
    if (row.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), FsError::errno_value(*row.error)) << answer.error().display();
      EXPECT_TRUE(capture.contains("rename: QOZ rename failed"));
      EXPECT_TRUE(capture.contains("rename: moved; an object stays under the old name"));
    } else {
      EXPECT_TRUE(answer) << answer.error().display();
      // The folder object took the new name, its mode with it.
      const auto stored = run(*d, d->bridge->stat_for_meta(p + "/z/"));
      ASSERT_TRUE(stored && *stored) << "z/ missing";
      EXPECT_EQ((*stored)->user_meta.contains("mode") ? (*stored)->user_meta.at("mode") : "", "16832");
    }
    EXPECT_FALSE(capture.contains("backend outcome uncertain"));
    EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + "/z/");
    EXPECT_EQ(emu_->object_data("bkt", p + "/y").has_value(), row.y_stays);

    written = write(*d, created->ino, created->fh, first.size(),
                    std::as_bytes(std::span(second.data(), second.size())), false, 0);
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(flush(*d, created->ino, created->fh));
    ASSERT_TRUE(release(*d, created->ino, created->fh));
    EXPECT_EQ(emu_->object_data("bkt", p + "/z/f"), std::optional<std::string>(first + second));
  }
}

// The requests of a rename and an rmdir of a folder stored without "/" (empty): its "/" form is
// deleted only where the emptiness probe listed it, and the rename asks for it once before it moves
// the keys below, and once more at the new name, where the folder's object is copied onto its copy
// on the version seen and then deleted under the old name. A "/" form holding bytes would be replaced by the folder's object at the
// new name: that rename is refused before anything moves, and every object stays as it was; rmdir
// removes it with the folder, as it removes any folder's marker.
TEST_F(FolderObjectOverEmulator, AFolderStoredWithoutSlashSendsTheRequestsOfWhatItIsStoredAs) {
  using Sent = std::multiset<std::string>;  // "operation key", the mount's prefix as "P"
  struct Row {
    Stored form;
    Op op;
    Sent want;
    bool refused = false;
  };
  const std::vector<Row> rows = {
      {Stored::once, Op::rmdir, {"ListObjectsType2 ", "DeleteObject P/y", "ListObjectsType2 "}},
      {Stored::twice, Op::rmdir, {"ListObjectsType2 ", "DeleteObject P/y/", "DeleteObject P/y", "ListObjectsType2 "}},
      {Stored::once, Op::rename,
       {"GetFileStatus P/z", "GetFileStatus P/z", "HeadObject P/y", "HeadObject P/y/", "ListObjectsType2 ",
        "RenameObject P/y", "HeadObject P/z/"}},
      {Stored::twice, Op::rename,
       {"GetFileStatus P/z", "GetFileStatus P/z", "HeadObject P/y", "HeadObject P/y/", "ListObjectsType2 ",
        "CopyObject P/z/", "DeleteObject P/y/", "HeadObject P/z/", "CopyObject P/z/", "DeleteObject P/y",
        "HeadObject P/z/"}},
      {Stored::twice_with_data, Op::rmdir,
       {"ListObjectsType2 ", "DeleteObject P/y/", "DeleteObject P/y", "ListObjectsType2 "}},
      {Stored::twice_with_data, Op::rename,
       {"GetFileStatus P/z", "GetFileStatus P/z", "HeadObject P/y", "HeadObject P/y/"},
       true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}", name_of(row.form), name_of(row.op)));
    const std::string p = fmt::format("q{}", n++);
    auto d = mount(qoz_config("bkt"), p);
    ASSERT_TRUE(d);
    ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y", {{"x-qoz-directory", "true"}}, std::nullopt)));
    if (row.form == Stored::twice) {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/", {}, std::nullopt)));
    }
    if (row.form == Stored::twice_with_data) {
      ASSERT_TRUE(emu_->put_object("bkt", p + "/y/", "bytes"));
    }
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    const Keys before = keys(*d, p);
    emu_->clear_requests();
    const auto answer = apply(*d, row.op, ino);
    Sent sent;
    for (const auto& request : emu_->requests()) {
      std::string key = request.key;
      if (key.starts_with(p + "/")) key = "P" + key.substr(p.size());
      sent.insert(request.operation + " " + key);
    }
    EXPECT_EQ(sent, row.want);
    if (row.op == Op::rename && row.form == Stored::twice) {
      // The folder object's copy carries its storage class, as the move it stands for kept it.
      const auto header = [](const emulator::RequestRecord& r, std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : r.headers) {
          if (std::ranges::equal(n, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); })) return v;
        }
        return std::nullopt;
      };
      int copies = 0;
      for (const auto& request : emu_->requests()) {
        const auto source = header(request, "x-qoz-copy-source");
        if (request.operation != "CopyObject" || !source || !source->ends_with("/" + p + "/y")) continue;
        ++copies;
        EXPECT_EQ(header(request, "x-qoz-storage-class"), std::optional<std::string>("STANDARD"));
      }
      EXPECT_EQ(copies, 1);
    }
    if (!row.refused) {
      EXPECT_TRUE(answer) << answer.error().display();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_internal()) << answer.error().display();  // EIO to the caller
    EXPECT_EQ(keys(*d, p), before);
    EXPECT_EQ(emu_->object_data("bkt", p + "/y/"), std::optional<std::string>("bytes"));
    EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + "/y");
  }
}

// The same operations on a folder stored with "/" (as mkdir stores one) on a flat bucket, a
// hierarchical bucket and in a space send the requests they always did (a flat bucket's rename
// copies the folder's marker like its files, keeping its metadata), but for one HEAD of the key
// without "/" that a bucket's rename and rmdir add (another client may have stored the folder
// there too). A space's folder sends nothing to a key without "/" but the lookups of the new name.
TEST_F(FolderObjectOverEmulator, FoldersStoredWithSlashSendTheRequestsTheyDid) {
  using Sent = std::multiset<std::string>;  // "operation key", the mount's prefix as "P"
  struct Row {
    const char* what;
    FuseConfig config;
    Op op;
    Sent want;
  };
  const std::vector<Row> rows = {
      {"flat bucket", qoz_config("bkt"), Op::rename,
       {"GetFileStatus P/z", "GetFileStatus P/z", "GetFileStatus P/y/", "HeadObject P/y", "ListObjectsType2 ",
        "CopyObject P/z/", "HeadObject P/y/f", "CopyObject P/z/f", "DeleteObject P/y/", "DeleteObject P/y/f",
        "HeadObject P/z/"}},
      {"flat bucket", qoz_config("bkt"), Op::rmdir,
       {"ListObjectsType2 ", "HeadObject P/y", "DeleteObject P/y/", "ListObjectsType2 "}},
      {"flat bucket", qoz_config("bkt"), Op::chmod, {"HeadObject P/y/", "ListObjectsType2 ", "SetObjectMeta P/y/"}},
      {"flat bucket", qoz_config("bkt"), Op::utimes, {"HeadObject P/y/", "ListObjectsType2 ", "SetObjectMeta P/y/"}},
      {"hierarchical bucket", qoz_config("tree"), Op::rename,
       {"HeadObject P/z", "HeadObject P/z/", "HeadObject P/z", "HeadObject P/z/", "HeadObject P/y/",
        "HeadObject P/y", "RenameObject P/y/", "HeadObject P/z/"}},
      {"hierarchical bucket", qoz_config("tree"), Op::rmdir,
       {"ListObjectsType2 ", "HeadObject P/y", "DeleteObject P/y/", "ListObjectsType2 "}},
      {"hierarchical bucket", qoz_config("tree"), Op::chmod, {"HeadObject P/y/", "SetObjectMeta P/y/"}},
      {"hierarchical bucket", qoz_config("tree"), Op::utimes, {"HeadObject P/y/", "SetObjectMeta P/y/"}},
      {"space", jov_config(), Op::rename,
       {"HeadFile P/z", "HeadFile P/z", "HeadFile P/y/", "RenameFolder P/y/", "HeadFile P/z/"}},
      {"space", jov_config(), Op::rmdir, {"ListFiles ", "DeleteFile P/y/", "ListFiles "}},
      {"space", jov_config(), Op::chmod, {"HeadFile P/y/", "PutFile P/y/"}},
      {"space", jov_config(), Op::utimes, {"HeadFile P/y/", "PutFile P/y/"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}", row.what, name_of(row.op)));
    const std::string p = fmt::format("s{}", n++);
    auto d = mount(row.config, p);
    ASSERT_TRUE(d);
    const bool space = row.config.storage_type == StorageType::jov;
    ASSERT_TRUE(run(*d, d->bridge->create_dir_marker(p + "/y/")));
    if (row.op == Op::rename) {
      ASSERT_TRUE(run(*d, d->bridge->put_object(p + "/y/f", {}, std::nullopt)));
    }
    const std::uint64_t ino = meet(*d, Met::lookup);
    ASSERT_NE(ino, 0u);
    EXPECT_EQ(*d->inode_table->find_inode(ino)->current_key(), p + "/y/");
    emu_->clear_requests();
    jov_->clear_requests();

    const auto answer = apply(*d, row.op, ino);
    ASSERT_TRUE(answer) << answer.error().display();
    Sent sent;
    for (const auto& request : space ? jov_->requests() : emu_->requests()) {
      std::string key = request.key;
      if (key.starts_with(p + "/")) key = "P" + key.substr(p.size());
      sent.insert(request.operation + " " + key);
    }
    EXPECT_EQ(sent, row.want);
  }
}

}  // namespace
}  // namespace qoz::fs
