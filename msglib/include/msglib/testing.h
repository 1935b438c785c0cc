// Test hooks of the message library.
#pragma once

namespace msglib::testing {
// The next `count` payload allocations fail.
void FailPayloadAllocations(int count);
}  // namespace msglib::testing
