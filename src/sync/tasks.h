#pragma once
// Start-up sync, background sync and the invoice-number repair. Plain
// functions run on the calling (background) thread; they reach the interface
// thread only through the given post callback.
#include <functional>

#include "sync/engine.h"

namespace velmora::sync {

// Queues a function on the interface thread; must not wait for it.
using PostFn = std::function<void(std::function<void()>)>;

// Asks the service for its assigned numbers, sets them on pending documents,
// queues the still-missing ones again, pushes, pulls and asks once more.
// Never throws; logs "[Repair] ..." lines.
void _repair_pending_invoice_numbers(SyncEngine& engine);

// Pull from zero, then the repair; finally posts `apply_sync`, also after a
// failure. `progress` hears the pull's events received so far after each
// page, on this thread, and nothing once the pull has returned.
void _startup_sync(SyncEngine& engine, const PostFn& post, std::function<void()> apply_sync,
                   const std::function<void(std::size_t)>& progress = {});

// Push, pull, repair (stops at the first failure); finally posts `apply_sync`.
// Also what a document save runs before its refresh.
void _sync_now_background(SyncEngine& engine, const PostFn& post,
                          std::function<void()> apply_sync);

}  // namespace velmora::sync
