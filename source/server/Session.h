#pragma once

// One connection: requests read one at a time, each with its time limits,
// given to the Responder, and its answers written, until the client, a
// timer or the server's stop ends it. A session reads, times, writes and
// closes; it decides nothing about what to answer.

#include "AccessLog.h"
#include "BodyBudget.h"
#include "GzipEncoding.h"
#include "Listener.h"
#include "Metrics.h"
#include "Respond.h"
#include "ServerSettings.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnquery::server {

// What every session shares with the server.
struct SessionContext {
    const ServerSettings& settings;
    Responder& responder;
    BodyBudget& budget;
    AccessLog& log;
    Metrics& metrics;
    const std::atomic<bool>& stopping;
    // Once, when the connection is closed.
    std::function<void(const std::weak_ptr<class Session>&)> on_closed;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(SessionContext& context, Listener::Socket&& socket);

    void start();
    // A session waiting for its next request ends (on its own executor).
    void close_if_idle();

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
    using Clock = std::chrono::steady_clock;
    using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                    boost::asio::io_context::executor_type>;

    // The connection closes once `limit` has passed, unless this is called
    // again before: one deadline for whatever the connection waits for.
    void expire_after(Clock::duration limit);
    // Starts the timer's wait, at most the shortest limit ahead.
    void wait_for_deadline(Clock::time_point now);
    void on_timer(boost::beast::error_code error);

    void wait_for_next_request();
    void read_header();
    void on_header(boost::beast::error_code error);
    // A read error (or the end) before the request was whole.
    void read_failed(boost::beast::error_code error);
    void read_body();
    void on_body(boost::beast::error_code error);
    // Sends 100 Continue when the client waits for it, then `next`.
    void continue_then(void (Session::*next)());
    // Reads the next piece of the body into piece_, within the time the body
    // has left, then calls `done`.
    void read_piece(void (Session::*done)(boost::beast::error_code));
    // piece_, made when a body is read.
    void take_piece();
    // The bytes read into piece_ by the last read (so far, while it runs).
    [[nodiscard]] std::size_t piece_read() const;
    // The time a body may have taken once `bytes` of it have arrived.
    [[nodiscard]] Clock::duration body_allowed(std::size_t bytes) const;
    // After a body read: the error to act on (none when piece_ is full).
    [[nodiscard]] boost::beast::error_code body_error(boost::beast::error_code error);
    // A body read failed: answers what can be answered, else closes.
    void body_failed(boost::beast::error_code error);

    void start_csv();
    void read_csv();
    void on_csv_piece(boost::beast::error_code error);
    // Checks what the stream made of the last piece, then writes it.
    void answer_csv(std::string_view output, bool last);
    void write_csv(std::string_view output, bool last);
    void finish_csv();

    void respond_error(unsigned status, const std::string& message);
    void send(Response response);
    // Closes after an answer sent before the body was read.
    void linger();
    void log(unsigned status, std::size_t bytes);
    void close();

    SessionContext& context_;
    Listener::Socket socket_;
    // The deadline's timer waits at most the shortest of the limits ahead,
    // and is started again only for a deadline before the one it waits for:
    // moving the deadline later, once or twice a request, costs no timer
    // operation.
    Timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timer_expiry_ = Clock::time_point::max();
    bool timer_waiting_ = false;
    const Clock::duration longest_wait_;
    boost::beast::flat_buffer buffer_;
    boost::optional<Parser> parser_;
    HttpRequest request_;
    std::string method_;
    std::string target_;
    std::string content_type_;
    std::string accept_encoding_;
    Shape shape_ = Shape::other; // of the answer being written, for the metrics
    std::uint64_t points_ = 0;
    std::string body_;
    std::string head_;              // the head of the answer being written, reused
    std::string body_out_;          // its body
    std::unique_ptr<char[]> piece_; // while a body is read
    BodyBudget::Share share_;
    Clock::duration body_time_{}; // spent waiting for body bytes
    std::size_t body_bytes_ = 0;
    std::optional<Clock::time_point> piece_began_; // while a piece of the body is read
    std::string peer_;
    Clock::time_point started_ = Clock::now();
    std::size_t lingered_ = 0; // bytes read and dropped after an early answer
    bool idle_wait_ = false;
    bool closed_ = false;

    std::unique_ptr<CsvStream> csv_;
    Response csv_head_;
    std::unique_ptr<boost::beast::http::response<boost::beast::http::empty_body>> csv_message_;
    std::unique_ptr<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
        csv_serializer_;
    boost::beast::http::fields csv_trailer_;
    bool csv_head_sent_ = false;
    bool csv_chunked_ = true;
    std::unique_ptr<GzipEncoder> csv_gzip_; // a compressed csv answer's encoder
    std::string csv_compressed_;
    std::size_t csv_bytes_ = 0;
};

} // namespace varnquery::server
