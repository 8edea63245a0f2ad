// The fakes' destructors are their classes' key functions: the vtables, and with them every
// override (most of them coroutines), are compiled here once instead of in each suite's unit.
#include "tests/core/support/fake_bridge.hpp"
#include "tests/core/support/fake_object_streams.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs::testing {

FakeRwStream::~FakeRwStream() = default;
FakeReadStream::~FakeReadStream() = default;
FakeWriteStream::~FakeWriteStream() = default;
FakeListStream::~FakeListStream() = default;
VersionedReadStream::~VersionedReadStream() = default;
ObjectWriteStream::~ObjectWriteStream() = default;
ObjectRwStream::~ObjectRwStream() = default;
FakeCredentialClient::~FakeCredentialClient() = default;
FakeBridge::~FakeBridge() = default;

}  // namespace qoz::fs::testing
