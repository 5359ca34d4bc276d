#pragma once
// How calls take their turns on the runtime's workers: how a granted call reaches a worker, what
// keeps the next call's turn back while an answer goes out, and the cut of the calls still
// waiting at the drain bound of a stop.
//
// With one worker the calls run on the thread that also writes their answers, reads requests
// and sees the stop, so a call that starts holds all of that up for as long as it runs. There
// the next call waits until the answer before it has been written (or its client has kept it
// waiting for kAnswerHold), starts only after what the runtime has ready by then, and does not
// start at all once the drain bound has passed.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "embedderd/http/stop.h"
#include "embedderd/inference_gate.h"

namespace tavo_embedderd {

namespace http {
class Runtime;
}

// Keeps a call's turn until its answer has been written: the ticket goes back when the hold
// that this returns has been dropped (see http::RpcHttpReply::keep_until_written), or earlier.
using HoldTurn = std::function<std::shared_ptr<void>(InferenceGate::Ticket)>;

// The longest an answer that its client does not take keeps the next call back.
inline constexpr std::chrono::milliseconds kAnswerHold = std::chrono::seconds(2);

// Hands granted calls to the runtime's workers. With one worker a call starts only after the
// runtime has looked at its sockets, timers and signals once more, so that what is ready by then
// (the next part of an answer's write, a request that arrived, a signal) runs first.
InferenceGate::Post post_to_workers(http::Runtime& runtime);

// With one worker: the turn is kept until the answer has been written, or for `bound` at most;
// with more, nothing (the turn passes on as soon as the answer is made).
HoldTurn hold_turn_until_written(http::Runtime& runtime,
                                 std::chrono::milliseconds bound = kAnswerHold);

// Once `stop` is raised, `gates` are cut `drain_timeout` later: the drain bound, which the
// listeners count from the same moment. Calls whose turn comes after it are dropped unrun.
void cut_at_drain_bound(const http::StopNotification& stop, std::chrono::milliseconds drain_timeout,
                        std::vector<std::weak_ptr<InferenceGate>> gates);

}  // namespace tavo_embedderd
