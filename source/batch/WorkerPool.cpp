#include "WorkerPool.h"

#include <exception>
#include <system_error>
#include <utility>

namespace varnquery::batch {

WorkerPool::WorkerPool(unsigned threads, Work work) : work_(std::move(work))
{
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    } catch (const std::system_error&) {
        // As many as there are: none means the caller answers chunks itself.
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    job_ready_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::submit(Chunk chunk)
{
    auto job = std::make_shared<Job>();
    job->chunk = std::move(chunk);
    order_.push_back(job);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    job_ready_.notify_one();
}

ChunkAnswers WorkerPool::take_oldest()
{
    const std::shared_ptr<Job> job = std::move(order_.front());
    order_.pop_front();
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [&job] { return job->done; });
    return std::move(job->answers);
}

void WorkerPool::run()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        ChunkAnswers answers;
        try {
            answers = work_(job->chunk);
        } catch (const std::exception& error) {
            answers = ChunkAnswers();
            answers.failed = true;
            answers.failure = error.what();
        }
        job->chunk = Chunk(); // its memory goes back now, not when it is written
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job->answers = std::move(answers);
            job->done = true;
        }
        job_done_.notify_all();
    }
}

} // namespace varnquery::batch
