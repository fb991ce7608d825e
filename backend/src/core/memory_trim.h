// Gives the heap's free memory back to the system, soon and off the caller's
// thread: after a large answer or a large read, the arenas of the threads
// that built it keep its blocks pinned. One thread of the process trims once
// such requests have paused briefly, and at most every few seconds while
// they keep coming, so no answer waits on the trim. Thread-safe.
#pragma once

namespace kv {

void return_free_memory_soon();

}  // namespace kv
