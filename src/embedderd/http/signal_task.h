#pragma once
// The signal task: catches SIGINT and SIGTERM for the rest of the process and raises the stop
// notification on the first of them; later ones have no effect.
#include "embedderd/http/runtime.h"
#include "embedderd/http/stop.h"

namespace tavo_embedderd::http {

// Installs the handlers before it returns (a failure is written to standard error and the task
// ends), then waits on `runtime`. The handlers stay installed while the runtime lives.
void signal_task(Runtime& runtime, StopNotification stop);

}  // namespace tavo_embedderd::http
