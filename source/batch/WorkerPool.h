#pragma once

// Threads that answer chunks of varnquery-batch's input while the main
// thread reads the next ones and writes the answers, in input order. At
// most two chunks per worker are in the pool at a time, so memory stays
// bounded whatever the input.

#include "ChunkAnswers.h"
#include "InputChunks.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnquery::batch {

class WorkerPool {
public:
    // Starts up to `threads` workers, each with a ChunkAnswerer of its own:
    // fewer where the system has no more threads to give (workers() may
    // then be 0). `geoid` as ChunkAnswerer::answer takes it.
    WorkerPool(unsigned threads, TileStore& store, Interpolation interpolation,
               const GeoidGrid* geoid = nullptr);
    // Waits for the chunks being answered and drops those not started.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
    [[nodiscard]] bool has_pending() const { return !order_.empty(); }
    [[nodiscard]] bool full() const { return order_.size() >= 2 * threads_.size(); }

    // `header_possible` as ChunkAnswerer::answer takes it.
    void submit(lines::Chunk chunk, bool header_possible);
    // The answers of the oldest chunk submitted, once they are ready.
    [[nodiscard]] lines::ChunkAnswers take_oldest();
    // Memory to use again: answers once written, and chunks once answered.
    void give_back(lines::ChunkAnswers&& answers);
    [[nodiscard]] bool take_spare_chunk(lines::Chunk& chunk);

private:
    struct Job {
        lines::Chunk chunk;
        bool header_possible = false;
        lines::ChunkAnswers answers;
        bool done = false;
    };
    void run(lines::ChunkAnswerer answerer);

    TileStore& store_;
    Interpolation interpolation_;
    const GeoidGrid* geoid_;
    std::deque<std::shared_ptr<Job>> order_; // the main thread's, in input order
    std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> queue_; // not started yet
    std::vector<lines::ChunkAnswers> spare_answers_;
    std::vector<lines::Chunk> spare_chunks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace varnquery::batch
