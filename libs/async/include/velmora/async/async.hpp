#pragma once
// The coroutine runtime in one include. See README.md of libs/async for the thread and cancellation rules.
#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/broadcast.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/errors.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/rwlock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"
