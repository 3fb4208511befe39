#include "download_queue/worker.hpp"

namespace vorn::download_queue {

std::vector<std::string> list_queue_adapters() { return {}; }

// Not built yet: ends at once, so queued items stay pending.
rt::Awaitable<void> DownloadQueueWorker::run(QueueWorkerPolicy) { co_return; }

}  // namespace vorn::download_queue
