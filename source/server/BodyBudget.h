#pragma once

// One budget for the request bodies in flight in the whole process: bodies
// read whole, and what csv streams hold. A request that would pass it gets
// 503, so that many large bodies at once cannot take the memory of the
// tiles. Thread-safe.

#include <atomic>
#include <cstddef>

namespace varnquery::server {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t bytes) : left_(bytes) {}

    // What one request holds of the budget; given back when it is dropped.
    class Share {
    public:
        explicit Share(BodyBudget& budget) : budget_(budget) {}
        ~Share() { release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Holds `bytes` in all: false, holding what it held, when the budget
        // has not that much left.
        [[nodiscard]] bool hold(std::size_t bytes)
        {
            if (bytes <= held_) {
                return true;
            }
            if (!budget_.take(bytes - held_)) {
                return false;
            }
            held_ = bytes;
            return true;
        }
        void release()
        {
            budget_.left_.fetch_add(held_);
            held_ = 0;
        }

    private:
        BodyBudget& budget_;
        std::size_t held_ = 0;
    };

private:
    bool take(std::size_t bytes)
    {
        std::size_t left = left_.load();
        do {
            if (left < bytes) {
                return false;
            }
        } while (!left_.compare_exchange_weak(left, left - bytes));
        return true;
    }

    std::atomic<std::size_t> left_;
};

} // namespace varnquery::server
