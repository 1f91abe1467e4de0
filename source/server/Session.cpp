#include "Session.h"

#include "ResponseHead.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>

namespace varnquery::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t read_piece_bytes = std::size_t{256} << 10;
// A body read whole costs about three times its size while it is decoded:
// the body, its fields as text and the points they hold.
constexpr std::size_t whole_body_cost = 3;
// An idle connection keeps a read buffer this small (a request line with a
// few fields fits); a larger one, grown for a large request, is given back.
constexpr std::size_t idle_buffer_bytes = 1024;

// The longest the deadline's timer waits: the shortest limit a connection
// has (at least a second), so that a deadline that follows, at least that
// far ahead, never comes before the timer's.
std::chrono::steady_clock::duration longest_wait_of(const ServerSettings& settings)
{
    const std::chrono::seconds shortest = std::min({settings.header_timeout, settings.body_timeout,
                                                    settings.idle_timeout, settings.write_timeout});
    return std::max(shortest, std::chrono::seconds(1));
}

std::string_view text_of(beast::string_view text)
{
    return {text.data(), text.size()};
}

bool same_text_any_case(std::string_view a, std::string_view b)
{
    return beast::iequals(beast::string_view(a.data(), a.size()),
                          beast::string_view(b.data(), b.size()));
}

// Errors that end a read without anything to answer.
bool is_gone(const beast::error_code& error)
{
    return error == http::error::end_of_stream || error == beast::error::timeout ||
           error == net::error::operation_aborted || error == net::error::connection_reset ||
           error == net::error::eof;
}

// A failure on the server's side, on standard error, a line at a time.
void report_failure(const std::exception& failure, std::string_view target)
{
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    std::cerr << "Error: " << failure.what() << " (" << loggable(target) << ")" << std::endl;
}

} // namespace

Session::Session(SessionContext& context, Listener::Socket&& socket)
    : context_(context), socket_(std::move(socket)), timer_(socket_.get_executor()),
      longest_wait_(longest_wait_of(context.settings)), share_(context.budget)
{
    context_.metrics.connection_opened();
    beast::error_code ignored;
    const auto remote = socket_.remote_endpoint(ignored);
    peer_ = ignored ? std::string("-") : remote.address().to_string();
}

void Session::start()
{
    net::dispatch(socket_.get_executor(),
                  beast::bind_front_handler(&Session::read_header, shared_from_this()));
}

void Session::close_if_idle()
{
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        if (self->idle_wait_) {
            self->close();
        }
    });
}

void Session::expire_after(Clock::duration limit)
{
    const Clock::time_point now = Clock::now();
    deadline_ = now + limit;
    if (!timer_waiting_ || deadline_ < timer_expiry_) {
        wait_for_deadline(now);
    }
}

void Session::wait_for_deadline(Clock::time_point now)
{
    timer_expiry_ = std::min(deadline_, now + longest_wait_);
    timer_.expires_at(timer_expiry_); // a wait it cancels ends as operation_aborted
    timer_waiting_ = true;
    timer_.async_wait(
        [self = shared_from_this()](beast::error_code error) { self->on_timer(error); });
}

void Session::on_timer(beast::error_code error)
{
    if (error == net::error::operation_aborted || closed_) {
        return; // a nearer wait took its place, or the connection is closed
    }
    timer_waiting_ = false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline_ && piece_began_) {
        // A body's time grows with the bytes that came during this read too.
        const Clock::duration taken = body_time_ + (now - *piece_began_);
        const Clock::duration allowed = body_allowed(body_bytes_ + piece_read());
        if (allowed > taken) {
            deadline_ = now + (allowed - taken);
        }
    }
    if (now >= deadline_) {
        close(); // what the connection waited for ends as operation_aborted
        return;
    }
    wait_for_deadline(now);
}

void Session::wait_for_next_request()
{
    if (context_.stopping) {
        close();
        return;
    }
    if (buffer_.size() > 0) {
        read_header(); // the next request is already here
        return;
    }
    // An idle connection keeps no more than a small buffer of its last
    // request.
    if (buffer_.capacity() > idle_buffer_bytes) {
        buffer_.shrink_to_fit();
    }
    piece_.reset();
    std::string().swap(body_);
    std::string().swap(body_out_);
    // The last request's head too: its parser holds the fields, and a long
    // target or field is copied here.
    parser_.reset();
    request_ = {};
    for (std::string* text : {&head_, &method_, &target_, &content_type_, &accept_encoding_}) {
        if (text->capacity() > idle_buffer_bytes) {
            std::string().swap(*text);
        }
    }
    // Idle until a byte comes, then the header's limit runs. The read is
    // tried at once and waits only if nothing is there.
    idle_wait_ = true;
    expire_after(context_.settings.idle_timeout);
    socket_.async_read_some(buffer_.prepare(idle_buffer_bytes),
                            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                                self->idle_wait_ = false;
                                self->buffer_.commit(got);
                                if (error) {
                                    self->close();
                                    return;
                                }
                                self->read_header();
                            });
}

void Session::read_header()
{
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_.settings.max_header));
    parser_->body_limit(context_.settings.max_body);
    request_ = {};
    method_.clear();
    target_.clear();
    body_.clear();
    share_.release();
    body_time_ = {};
    body_bytes_ = 0;
    expire_after(context_.settings.header_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                                self->on_header(error);
                            });
}

void Session::on_header(beast::error_code error)
{
    started_ = Clock::now();
    if (error == http::error::header_limit) {
        // 414 when the request line itself did not fit; 431 when it did and
        // the header fields were too many or too long. The parser keeps all
        // it was given until the header is whole, so a line end among the
        // bytes held, or a method parsed, tells that the line was complete.
        const std::string_view held(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
        const bool line_complete =
            held.find('\n') != std::string_view::npos || !parser_->get().method_string().empty();
        if (line_complete) {
            respond_error(431, "The request headers are too large.");
        } else {
            respond_error(414, "The request URI is too long.");
        }
        return;
    }
    if (error) {
        read_failed(error);
        return;
    }
    const auto& message = parser_->get();
    method_.assign(text_of(message.method_string()));
    target_.assign(text_of(message.target()));
    content_type_.assign(text_of(message[http::field::content_type]));
    request_.method = method_;
    request_.target = target_;
    request_.version = message.version();
    request_.content_type = content_type_;
    request_.host_fields = message.count(http::field::host);
    for (auto [at, end] = message.equal_range(http::field::transfer_encoding); at != end; ++at) {
        request_.transfer_encoding +=
            (request_.transfer_encoding.empty() ? "" : ", ") + std::string(text_of(at->value()));
    }
    accept_encoding_.clear();
    for (auto [at, end] = message.equal_range(http::field::accept_encoding); at != end; ++at) {
        accept_encoding_ +=
            (accept_encoding_.empty() ? "" : ", ") + std::string(text_of(at->value()));
    }
    request_.accept_encoding = accept_encoding_;
    if (const auto length = parser_->content_length()) {
        request_.content_length = *length;
    }
    request_.keep_alive = message.keep_alive();
    request_.expects_continue =
        request_.version >= 11 &&
        same_text_any_case(text_of(message[http::field::expect]), "100-continue");
    const bool body_follows = !parser_->is_done();
    std::optional<Response> response;
    try {
        response = context_.responder.respond_to_head(request_, body_follows);
    } catch (const std::exception& failure) {
        report_failure(failure, target_);
        respond_error(500, "The server failed to answer.");
        return;
    }
    if (response && response->csv) {
        csv_head_ = std::move(*response);
        csv_ = std::move(csv_head_.csv);
        start_csv();
        return;
    }
    if (response) {
        // A refusal before its body: the body is not read, so the connection
        // cannot go on.
        response->close = response->close || body_follows;
        send(std::move(*response));
        return;
    }
    if (const auto length = parser_->content_length()) {
        if (!share_.hold(whole_body_cost * static_cast<std::size_t>(*length))) {
            respond_error(503, "Too many request bodies at once; try again shortly.");
            return;
        }
        body_.reserve(static_cast<std::size_t>(*length));
    }
    continue_then(&Session::read_body);
}

void Session::read_failed(beast::error_code error)
{
    if (error == http::error::body_limit) {
        respond_error(413, "The request body is larger than " +
                               std::to_string(context_.settings.max_body) + " bytes.");
        return;
    }
    if (!is_gone(error)) {
        respond_error(400, "The request is no HTTP/1.1 request.");
        return;
    }
    close();
}

void Session::continue_then(void (Session::*next)())
{
    if (!request_.expects_continue) {
        (this->*next)();
        return;
    }
    static constexpr char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    expire_after(context_.settings.write_timeout);
    net::async_write(socket_, net::buffer(go_on, sizeof go_on - 1),
                     [self = shared_from_this(), next](beast::error_code error, std::size_t) {
                         if (error) {
                             self->close();
                             return;
                         }
                         ((*self).*next)();
                     });
}

void Session::read_piece(void (Session::*done)(beast::error_code))
{
    // Apache's mod_reqtimeout: the body's time grows by a second for every
    // body_rate bytes it brings.
    const Clock::duration allowed = body_allowed(body_bytes_);
    if (allowed <= body_time_) {
        close(); // too slow
        return;
    }
    take_piece();
    auto& body = parser_->get().body();
    body.data = piece_.get();
    body.size = read_piece_bytes;
    expire_after(allowed - body_time_);
    const Clock::time_point began = Clock::now();
    piece_began_ = began;
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), done, began](beast::error_code error, std::size_t) {
            self->piece_began_.reset();
            self->body_time_ += Clock::now() - began;
            self->body_bytes_ += self->piece_read();
            ((*self).*done)(error);
        });
}

void Session::take_piece()
{
    if (!piece_) {
        piece_.reset(new char[read_piece_bytes]); // not cleared: only what is read counts
    }
}

Session::Clock::duration Session::body_allowed(std::size_t bytes) const
{
    const auto& settings = context_.settings;
    return settings.body_timeout +
           (settings.body_rate == 0
                ? Clock::duration::max() / 4
                : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      static_cast<double>(bytes) / static_cast<double>(settings.body_rate))));
}

std::size_t Session::piece_read() const
{
    return read_piece_bytes - parser_->get().body().size;
}

beast::error_code Session::body_error(beast::error_code error)
{
    return error == http::error::need_buffer ? beast::error_code() : error;
}

void Session::body_failed(beast::error_code error)
{
    if (csv_head_sent_) {
        close(); // cut off mid-answer: the client sees no last chunk
        return;
    }
    read_failed(error);
}

void Session::read_body()
{
    read_piece(&Session::on_body);
}

void Session::on_body(beast::error_code error)
{
    if ((error = body_error(error))) {
        body_failed(error);
        return;
    }
    const std::size_t got = piece_read();
    if (!share_.hold(whole_body_cost * (body_.size() + got))) {
        respond_error(503, "Too many request bodies at once; try again shortly.");
        return;
    }
    body_.append(piece_.get(), got);
    if (!parser_->is_done()) {
        read_body();
        return;
    }
    request_.body = body_;
    Response response;
    try {
        response = context_.responder.respond(request_);
    } catch (const std::exception& failure) {
        report_failure(failure, target_);
        respond_error(500, "The server failed to answer.");
        return;
    }
    if (response.csv) {
        csv_ = std::move(response.csv);
        csv_head_ = std::move(response);
        csv_chunked_ = request_.version >= 11;
        answer_csv(csv_->give(body_, true), true);
        return;
    }
    send(std::move(response));
}

void Session::start_csv()
{
    csv_chunked_ = request_.version >= 11;
    csv_head_sent_ = false;
    csv_bytes_ = 0;
    // A piece read, the piece being answered and its output.
    if (!share_.hold(read_piece_bytes + 3 * CsvStream::default_piece)) {
        csv_.reset();
        respond_error(503, "Too many request bodies at once; try again shortly.");
        return;
    }
    if (parser_->is_done()) {
        answer_csv(csv_->give({}, true), true);
        return;
    }
    continue_then(&Session::read_csv);
}

void Session::read_csv()
{
    read_piece(&Session::on_csv_piece);
}

void Session::on_csv_piece(beast::error_code error)
{
    if ((error = body_error(error))) {
        csv_.reset();
        body_failed(error);
        return;
    }
    const bool last = parser_->is_done();
    answer_csv(csv_->give({piece_.get(), piece_read()}, last), last);
}

void Session::answer_csv(std::string_view output, bool last)
{
    if (csv_->failed() || csv_->unavailable()) {
        // Out of memory even for one tile, or of descriptors.
        if (csv_head_sent_) {
            close();
        } else {
            const bool failed = csv_->failed();
            csv_.reset();
            if (failed) {
                respond_error(500, "The server failed to answer.");
            } else {
                respond_error(503, "The server is out of resources; try again shortly.");
            }
        }
        return;
    }
    if (!share_.hold(read_piece_bytes + csv_->held_bytes())) {
        // A line that never ends, held in memory that is needed elsewhere.
        if (csv_head_sent_) {
            close();
        } else {
            csv_.reset();
            respond_error(503, "Too many request bodies at once; try again shortly.");
        }
        return;
    }
    write_csv(output, last);
}

void Session::write_csv(std::string_view output, bool last)
{
    expire_after(context_.settings.write_timeout);
    if (!csv_head_sent_) {
        csv_head_sent_ = true;
        shape_ = csv_head_.shape;
        points_ = 0;
        csv_gzip_.reset();
        if (csv_head_.gzip) {
            csv_gzip_ = std::make_unique<GzipEncoder>();
        }
        csv_message_ =
            std::make_unique<http::response<http::empty_body>>(http::status::ok, request_.version);
        for (const auto& [name, value] : csv_head_.fields) {
            csv_message_->set(name, value);
        }
        if (csv_chunked_) {
            csv_message_->chunked(true);
            csv_message_->set(http::field::trailer,
                              "Varnquery-Line-Errors, Varnquery-First-Line-Error");
            csv_message_->keep_alive(request_.keep_alive && !context_.stopping);
        } else {
            // HTTP/1.0 knows no chunks: the body ends with the connection.
            csv_message_->keep_alive(false);
        }
        csv_serializer_ =
            std::make_unique<http::response_serializer<http::empty_body>>(*csv_message_);
        http::async_write_header(
            socket_, *csv_serializer_,
            [self = shared_from_this(), output, last](beast::error_code error, std::size_t) {
                if (error) {
                    self->close();
                    return;
                }
                self->write_csv(output, last);
            });
        return;
    }
    if (csv_gzip_) {
        // Compressed as it streams: each piece flushed, the end with the last.
        csv_compressed_.clear();
        try {
            csv_gzip_->write(output, csv_compressed_);
            if (last) {
                csv_gzip_->finish(csv_compressed_);
            }
        } catch (const std::exception&) {
            close(); // cut off mid-answer: the client sees no last chunk
            return;
        }
        output = csv_compressed_;
    }
    if (!output.empty()) {
        csv_bytes_ += output.size();
        auto written = [self = shared_from_this(), last](beast::error_code error, std::size_t) {
            if (error) {
                self->close();
                return;
            }
            if (last) {
                self->finish_csv();
            } else {
                self->read_csv();
            }
        };
        if (csv_chunked_) {
            net::async_write(socket_, http::make_chunk(net::buffer(output.data(), output.size())),
                             std::move(written));
        } else {
            net::async_write(socket_, net::buffer(output.data(), output.size()),
                             std::move(written));
        }
        return;
    }
    if (last) {
        finish_csv();
    } else {
        read_csv();
    }
}

void Session::finish_csv()
{
    if (!csv_chunked_) {
        points_ = csv_->points();
        log(200, csv_bytes_);
        csv_.reset();
        close();
        return;
    }
    // Lines that held no point, told after the output as trailer fields.
    csv_trailer_ = {};
    for (const auto& [name, value] : csv_->trailer()) {
        csv_trailer_.set(name, value);
    }
    const bool close_after = !csv_message_->keep_alive();
    net::async_write(
        socket_, http::make_chunk_last(csv_trailer_),
        [self = shared_from_this(), close_after](beast::error_code error, std::size_t) {
            self->points_ = self->csv_->points();
            self->log(200, self->csv_bytes_);
            self->csv_.reset();
            self->csv_gzip_.reset();
            self->csv_message_.reset();
            self->csv_serializer_.reset();
            if (error || close_after) {
                self->close();
                return;
            }
            self->wait_for_next_request();
        });
}

void Session::respond_error(unsigned status, const std::string& message)
{
    Response response = context_.responder.error(status, message);
    response.shape = Shape::other;
    response.close = true;
    send(std::move(response));
}

void Session::send(Response response)
{
    share_.release();
    shape_ = response.shape;
    points_ = response.points;
    const bool keep_alive = request_.keep_alive && !response.close && !context_.stopping;
    // The head and the body in one write; for HEAD, the GET answer's head
    // with its Content-Length, and no body.
    head_.clear();
    append_head(head_, response, request_.version, keep_alive);
    body_out_ = std::move(response.body);
    // Every answer to HEAD, a refusal too: a body after it would be read as
    // the start of the next answer.
    const bool head = response.head || request_.method == "HEAD";
    const std::size_t bytes = head ? 0 : body_out_.size();
    const std::array<net::const_buffer, 2> pieces = {net::buffer(head_),
                                                     net::buffer(body_out_.data(), bytes)};
    const unsigned status = response.status;
    expire_after(context_.settings.write_timeout);
    net::async_write(socket_, pieces,
                     [self = shared_from_this(), keep_alive, status, bytes](beast::error_code error,
                                                                            std::size_t) {
                         self->log(status, bytes);
                         if (!error && !keep_alive && self->parser_ && !self->parser_->is_done()) {
                             self->linger(); // answered before the body was read
                             return;
                         }
                         if (error || !keep_alive) {
                             self->close();
                             return;
                         }
                         self->wait_for_next_request();
                     });
}

void Session::linger()
{
    // As nginx's lingering close: a client still sending the body would get
    // a reset for a close with its bytes unread, and lose the answer before
    // it read it. So the sending side closes first, and what still comes is
    // read and dropped, for a short while.
    if (lingered_ == 0) {
        take_piece();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        expire_after(std::chrono::seconds(2));
    }
    socket_.async_read_some(net::buffer(piece_.get(), read_piece_bytes),
                            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                                self->lingered_ += got;
                                if (error || self->lingered_ > self->context_.settings.max_body) {
                                    self->close();
                                    return;
                                }
                                self->linger();
                            });
}

void Session::log(unsigned status, std::size_t bytes)
{
    const auto took = Clock::now() - started_;
    context_.log.record(peer_, method_, target_, status, bytes, took);
    context_.metrics.record(shape_, status, points_, took);
}

void Session::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    context_.metrics.connection_closed();
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    context_.on_closed(weak_from_this());
}

} // namespace varnquery::server
