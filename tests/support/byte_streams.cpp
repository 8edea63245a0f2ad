#include "tests/support/byte_streams.hpp"

namespace qoz::nc::testing {
namespace {

class ChunkStream final : public UniByteStream {
 public:
  explicit ChunkStream(std::vector<UniChunk> chunks) : chunks_(std::move(chunks)) {}

  boost::asio::awaitable<UniResult<std::optional<UniChunk>>> next() override {
    if (next_ >= chunks_.size()) co_return std::optional<UniChunk>{};
    co_return std::optional<UniChunk>(std::move(chunks_[next_++]));
  }

 private:
  std::vector<UniChunk> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

UniBody make_chunk_stream(std::vector<UniChunk> chunks) { return std::make_unique<ChunkStream>(std::move(chunks)); }

boost::asio::awaitable<UniResult<std::string>> read_all(UniByteStream& stream) {
  std::string out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) co_return out;
    out.append((*item)->as_string_view());
  }
}

}  // namespace qoz::nc::testing
