/*
 * Runs chunk answering on worker threads and hands the answers back in input order. Each job sits
 * in two queues at once: the main thread's order_, which fixes the order of results, and the
 * shared queue_, from which workers take the oldest waiting job. Workers may finish in any order;
 * take_oldest waits for the front of order_ alone. The mutex guards queue_, the spare lists,
 * stopping_ and each job's done flag, while order_ needs no lock because workers never touch it.
 */
#include "WorkerPool.h"

#include <exception>
#include <system_error>
#include <utility>

namespace varnquery::batch {

WorkerPool::WorkerPool(unsigned threads, TileStore& store, Interpolation interpolation,
                       const GeoidGrid* geoid)
    : store_(store), interpolation_(interpolation), geoid_(geoid)
{
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(lines::ChunkAnswerer(store_, interpolation_)); });
        }
    } catch (const std::system_error&) {
        // As many as there are: none means the caller answers chunks itself.
    }
}

WorkerPool::~WorkerPool()
{
    {
        // Setting the flag under the lock keeps a worker from missing it between testing its wait
        // condition and going to sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    job_ready_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::submit(lines::Chunk chunk, bool header_possible)
{
    auto job = std::make_shared<Job>();
    job->chunk = std::move(chunk);
    job->header_possible = header_possible;
    order_.push_back(job);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Reused answers may still hold an earlier chunk's contents.
        if (!spare_answers_.empty()) {
            job->answers = std::move(spare_answers_.back());
            spare_answers_.pop_back();
        }
        queue_.push_back(std::move(job));
    }
    job_ready_.notify_one();
}

void WorkerPool::give_back(lines::ChunkAnswers&& answers)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    spare_answers_.push_back(std::move(answers));
}

bool WorkerPool::take_spare_chunk(lines::Chunk& chunk)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (spare_chunks_.empty()) {
        return false;
    }
    chunk = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
    return true;
}

lines::ChunkAnswers WorkerPool::take_oldest()
{
    // order_ must not be empty here, so callers check has_pending() first.
    const std::shared_ptr<Job> job = std::move(order_.front());
    order_.pop_front();
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [&job] { return job->done; });
    return std::move(job->answers);
}

void WorkerPool::run(lines::ChunkAnswerer answerer)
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
        try {
            answerer.answer(job->chunk, job->header_possible, job->answers, geoid_);
        } catch (const std::exception& error) {
            // A failed job is still marked done below, so take_oldest returns its failure instead
            // of waiting forever.
            job->answers.output_size = 0;
            job->answers.messages.clear();
            job->answers.lines = 0;
            job->answers.failed = true;
            job->answers.failure = error.what();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Moved before done is set, under the same lock: afterwards the job belongs to the
            // main thread.
            spare_chunks_.push_back(std::move(job->chunk)); // for the reader to fill again
            job->done = true;
        }
        job_done_.notify_all();
    }
}

} // namespace varnquery::batch
