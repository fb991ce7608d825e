// Work that must not slow the interface down (the re-encryption of older
// values after a start): the parallel batches a thread marked as background
// starts (key derivations, the column codec's) take at most half the cores,
// and their helper threads run at the lowest priority the system offers. The
// marked thread keeps its own priority: it may hold the database's write
// lock, which a starved thread would keep from every writer. The mark
// belongs to the thread.
#pragma once

namespace kv {

// Marks the calling thread for the rest of its life.
void mark_background_thread();
bool is_background_thread();

// The threads a parallel batch started on the calling thread may use, the
// calling thread included: every core, or half of them on a background thread.
unsigned batch_threads();

// Gives the calling thread the lowest priority: what a helper of a
// background thread's batch does first.
void lower_thread_priority();

}  // namespace kv
