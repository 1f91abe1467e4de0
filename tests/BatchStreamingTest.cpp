// varnquery-batch on pipes, in this process: the test writes the input in
// pieces, so it decides where the tool's reads end, and reads the answers
// as they come, as a program that uses the tool as a coprocess does.

#include "BatchCommand.h"
#include "Isolation.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#endif

namespace {

#ifndef _WIN32

using namespace varnquery::test_support;

class BatchOnPipes {
public:
    explicit BatchOnPipes(std::vector<std::string> arguments) : arguments_(std::move(arguments))
    {
        if (pipe(input_) != 0 || pipe(output_) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        runner_ = std::thread([this] {
            std::vector<const char*> argv{"varnquery-batch"};
            for (const std::string& argument : arguments_) {
                argv.push_back(argument.c_str());
            }
            status_ = varnquery::batch::run_batch(static_cast<int>(argv.size()), argv.data(),
                                                  input_[0], output_[1]);
            close(output_[1]);
            running_ = false;
        });
        // The output is taken as it comes, so the tool never waits on a full pipe.
        drainer_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t got = read(output_[0], buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                const std::lock_guard<std::mutex> lock(mutex_);
                output_text_.append(buffer, static_cast<std::size_t>(got));
                arrived_.notify_all();
            }
        });
    }
    ~BatchOnPipes()
    {
        if (input_[1] >= 0) {
            close(input_[1]);
        }
        if (runner_.joinable()) {
            runner_.join();
        }
        if (drainer_.joinable()) {
            drainer_.join();
        }
        close(input_[0]);
        close(output_[0]);
    }
    BatchOnPipes(const BatchOnPipes&) = delete;
    BatchOnPipes& operator=(const BatchOnPipes&) = delete;

    // Writes `text`, then waits until the tool has read all of it: its next
    // read starts after it.
    void write_and_wait(const std::string& text)
    {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t wrote = write(input_[1], text.data() + done, text.size() - done);
            ASSERT_GT(wrote, 0);
            done += static_cast<std::size_t>(wrote);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int unread = 0;
            ASSERT_EQ(ioctl(input_[0], FIONREAD, &unread), 0);
            if (unread == 0) {
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tool stopped reading";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The next `lines` output lines, waiting up to 20 s for them.
    std::string read_lines(int lines)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::count(output_text_.begin(), output_text_.end(), '\n') >= lines;
        });
        std::string taken;
        for (int i = 0; i < lines; ++i) {
            const std::size_t end = output_text_.find('\n');
            if (end == std::string::npos) {
                break;
            }
            taken += output_text_.substr(0, end + 1);
            output_text_.erase(0, end + 1);
        }
        return taken;
    }

    // The thread that runs the tool, valid until finish(); whether the tool
    // still runs.
    pthread_t runner() { return runner_.native_handle(); }
    [[nodiscard]] bool running() const { return running_; }

    // Writes `text` as the tool reads it, up to the end of the tool.
    void send(const std::string& text)
    {
        const int flags = fcntl(input_[1], F_GETFL);
        ASSERT_EQ(fcntl(input_[1], F_SETFL, flags | O_NONBLOCK), 0);
        for (std::size_t done = 0; done < text.size() && running_;) {
            pollfd room{input_[1], POLLOUT, 0};
            if (poll(&room, 1, 10) <= 0) {
                continue;
            }
            const ssize_t wrote = ::write(input_[1], text.data() + done, text.size() - done);
            if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
            }
        }
        fcntl(input_[1], F_SETFL, flags);
    }

    void end_input()
    {
        if (input_[1] >= 0) {
            close(input_[1]);
            input_[1] = -1;
        }
    }

    // Ends the input and returns the rest of the output and the exit status.
    std::string finish(int& status)
    {
        end_input();
        runner_.join();
        drainer_.join();
        status = status_;
        return output_text_;
    }

private:
    std::vector<std::string> arguments_;
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
    std::thread runner_;
    std::thread drainer_;
    int status_ = -1;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string output_text_;
};

class BatchStreaming : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        write_tile(dir_->path() / "N45E007.hgt", pattern_tile(0));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string answer(const std::string& line, int row, int col)
    {
        return line + "," + std::to_string(pattern_sample(row, col)) + "\n";
    }
    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> BatchStreaming::dir_;

// Each answer comes out before the tool waits for the next line: with one
// thread and with a pool of them.
TEST_F(BatchStreaming, AnswersComeBeforeMoreInputIsWritten)
{
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        StderrCapture errors;
        BatchOnPipes batch({"--threads", threads, dir_->str()});
        for (int i = 0; i < 5; ++i) {
            const std::string line = "45.5," + std::to_string(7.25 + i / 8.0);
            batch.write_and_wait(line + "\n");
            ASSERT_EQ(batch.read_lines(1), answer(line, 1800, 900 + 450 * i)) << i;
        }
        int status = 0;
        EXPECT_EQ(batch.finish(status), "");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors.text(), "");
    }
}

const std::string longest(65536, 'x');
const std::string overlong(70000, 'y');

struct Boundary {
    const char* name;
    std::vector<std::string> writes; // each read by the tool before the next is written
    std::string output;
    std::string errors;
};

// A read that ends just after a CR, wherever the CR stands.
TEST_F(BatchStreaming, CarriageReturnAtTheEndOfARead)
{
    const std::string point = "45.75,7.25";
    const std::string point_answer = answer(point, 900, 900);
    const Boundary cases[] = {
        {"ShortLineCrThenLf", {point + "\r", "\n" + point + "\n"}, point_answer + point_answer, ""},
        {"LongestLineCrThenLf",
         {point + "\n" + longest + "\r", "\n" + point + "\n"},
         point_answer + longest + " \n" + point_answer,
         "Error: Line 2 does not start with a latitude and a longitude.\n"},
        {"OverlongLineCrThenLf",
         {point + "\n" + overlong + "\r", "\n" + point + "\n"},
         point_answer + overlong + " \n" + point_answer,
         "Error: Line 2 is longer than 65536 bytes.\n"},
        {"OverlongLineEndsAtACrThenAPoint",
         {point + "\n" + overlong.substr(0, 40000), overlong.substr(40000) + "\r", point + "\n"},
         point_answer + overlong + " \n" + point_answer,
         "Error: Line 2 is longer than 65536 bytes.\n"},
        {"CrAloneThenCrLf",
         {point + "\r", "\r", "\n" + point + "\r\n"},
         point_answer + "\n" + point_answer,
         ""},
    };
    for (const Boundary& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture errors;
        BatchOnPipes batch({"--threads", "1", dir_->str()});
        for (const std::string& piece : c.writes) {
            batch.write_and_wait(piece);
        }
        int status = 0;
        EXPECT_EQ(batch.finish(status), c.output);
        EXPECT_EQ(status, c.errors.empty() ? 0 : 1);
        EXPECT_EQ(errors.text(), c.errors);
    }
}

void ignore_signal(int) {}

// Signals that interrupt the tool's writes to a pipe that is full at times:
// a write cut short, or one that wrote nothing (EINTR), goes on where it
// stopped, so every byte comes out once, in order.
TEST_F(BatchStreaming, InterruptedWritesLoseNothing)
{
    struct sigaction action = {};
    action.sa_handler = ignore_signal; // no SA_RESTART: blocked writes return early
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // Lines that differ, so a byte lost or written twice shows.
    std::string input;
    std::string expected;
    for (int k = 0; k < 60000; ++k) {
        const int row = 1 + k % 3599;
        const int col = 1 + (k * 7) % 3599;
        char line[64];
        std::snprintf(line, sizeof line, "%.6f,%.6f", 46 - row / 3600.0, 7 + col / 3600.0);
        input += std::string(line) + "\n";
        expected += answer(line, row, col);
    }
    StderrCapture errors;
    BatchOnPipes batch({"--threads", "1", dir_->str()});
    const pthread_t runner = batch.runner();
    std::thread signaller([&] {
        while (batch.running()) {
            pthread_kill(runner, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    batch.send(input);
    batch.end_input();
    signaller.join();
    int status = 0;
    const std::string output = batch.finish(status);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors.text(), "");
}

#endif

} // namespace
