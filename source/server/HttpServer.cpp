#include "HttpServer.h"

#include "GoogleShape.h"
#include "GzipEncoding.h"
#include "Metrics.h"
#include "WebFiles.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace varnquery::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char server_name[] = "varnquery-serve/" VARNQUERY_VERSION;

Shape shape_of(Route route)
{
    switch (route) {
    case Route::elevation:
        return Shape::v1;
    case Route::lookup:
        return Shape::lookup;
    case Route::csv:
        return Shape::csv;
    case Route::google:
        return Shape::google;
    case Route::page:
        return Shape::page;
    case Route::health:
        return Shape::health;
    case Route::datasets:
        return Shape::datasets;
    case Route::metrics:
        return Shape::metrics;
    case Route::preflight:
        break;
    }
    return Shape::other;
}

// A request target as an access log shows it: control characters escaped,
// at most 512 characters.
std::string loggable(std::string_view text)
{
    std::string out;
    for (const char c : text.substr(0, 512)) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    if (text.size() > 512) {
        out += "...";
    }
    return out;
}

} // namespace

class HttpServer::Impl {
public:
    Impl(Service& service, ServerSettings settings)
        : service_(service), settings_(std::move(settings)),
          io_(static_cast<int>(settings_.threads)), acceptor_(net::make_strand(io_)),
          signals_(io_, SIGINT, SIGTERM), drain_(io_)
    {
    }

    bool listen(std::string& error);
    unsigned short port() const { return bound_port_; }
    void run();

    // Sessions tell the server they began and ended.
    void session_started();
    void session_ended();
    template <typename Weak> void forget(const Weak& session)
    {
        const std::lock_guard<std::mutex> lock(sessions_mutex_);
        sessions_.erase(session);
    }
    [[nodiscard]] bool stopping() const { return stopping_; }

    void log(const std::string& line)
    {
        if (settings_.access_log) {
            const std::lock_guard<std::mutex> lock(log_mutex_);
            std::cerr << line << std::endl;
        }
    }

    Service& service_;
    const ServerSettings settings_;
    net::io_context io_;
    Metrics metrics_;

    class Session;
    std::mutex sessions_mutex_;
    std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions_;

private:
    void accept();
    void stop();

    tcp::acceptor acceptor_;
    net::signal_set signals_;
    net::steady_timer drain_;
    std::atomic<std::size_t> active_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepting_{false};
    unsigned short bound_port_ = 0;
    std::mutex log_mutex_;
};

// One connection: requests read one at a time with a timer on each read,
// answered, written, and the next awaited until the client or the idle
// timer ends it.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& server, tcp::socket&& socket)
        : server_(server), stream_(std::move(socket)), idle_(stream_.get_executor())
    {
        beast::error_code ignored;
        const auto remote = stream_.socket().remote_endpoint(ignored);
        peer_ = ignored ? std::string("-") : remote.address().to_string();
    }

    void start()
    {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&Session::read_header, shared_from_this()));
    }

    // On the session's strand: a session waiting for its next request ends.
    void close_if_idle()
    {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_wait_) {
                self->close();
            }
        });
    }

private:
    void wait_for_next_request()
    {
        if (server_.stopping()) {
            close();
            return;
        }
        if (buffer_.size() > 0) {
            read_header(); // the next request is already here
            return;
        }
        // Idle until a byte comes, then the header timer runs.
        idle_wait_ = true;
        idle_.expires_after(server_.settings_.idle_timeout);
        idle_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error && self->idle_wait_) {
                self->close();
            }
        });
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code error) {
                                        self->idle_wait_ = false;
                                        self->idle_.cancel();
                                        if (error) {
                                            self->close();
                                            return;
                                        }
                                        self->read_header();
                                    });
    }

    void read_header()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.settings_.max_header));
        parser_->body_limit(server_.settings_.max_body);
        stream_.expires_after(server_.settings_.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code error, std::size_t)
    {
        started_ = Clock::now();
        if (error == http::error::header_limit) {
            // A request line longer than the limit: the URI; else the headers.
            const std::string_view held(static_cast<const char*>(buffer_.data().data()),
                                        buffer_.size());
            const bool uri = held.find("\r\n") == std::string_view::npos;
            respond_error(
                uri ? 414 : 431,
                uri ? "The request URI is too long." : "The request headers are too large.", true);
            return;
        }
        if (error == http::error::body_limit) {
            respond_body_too_large(); // a Content-Length past the limit
            return;
        }
        if (error) {
            if (error != http::error::end_of_stream && error != beast::error::timeout &&
                error != net::error::operation_aborted && error != net::error::connection_reset) {
                respond_error(400, "The request is no HTTP/1.1 request.", true);
                return;
            }
            close();
            return;
        }
        stream_.expires_after(server_.settings_.body_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code error, std::size_t)
    {
        if (error == http::error::body_limit) {
            respond_body_too_large();
            return;
        }
        if (error) {
            if (error != beast::error::timeout && error != http::error::end_of_stream &&
                error != net::error::operation_aborted && error != net::error::connection_reset) {
                respond_error(400, "The request is no HTTP/1.1 request.", true);
                return;
            }
            close();
            return;
        }
        request_ = parser_->release();
        handle();
    }

    template <typename Body> void common_headers(http::response<Body>& response)
    {
        response.set(http::field::server, server_name);
        response.set("X-Content-Type-Options", "nosniff");
        if (!server_.settings_.cors_origin.empty()) {
            response.set(http::field::access_control_allow_origin, server_.settings_.cors_origin);
            if (server_.settings_.cors_origin != "*") {
                add_vary(response, "Origin");
            }
        }
        response.keep_alive(keep_alive_ && !server_.stopping());
    }

    template <typename Body> static void add_vary(http::response<Body>& response, const char* name)
    {
        const auto vary = response.find(http::field::vary);
        if (vary == response.end()) {
            response.set(http::field::vary, name);
        } else {
            response.set(http::field::vary, std::string(vary->value()) + ", " + name);
        }
    }

    // Whether the request's Accept-Encoding fields (all of them) allow gzip.
    bool request_accepts_gzip() const
    {
        std::string accepted;
        for (auto field = request_.find(http::field::accept_encoding);
             field != request_.end() && field->name() == http::field::accept_encoding; ++field) {
            accepted += accepted.empty() ? "" : ",";
            accepted += std::string_view(field->value().data(), field->value().size());
        }
        return accepts_gzip(accepted);
    }

    // A body worth compressing, for a client that takes gzip, goes
    // compressed; either way its answer varies with Accept-Encoding.
    void compress(http::response<http::string_body>& response)
    {
        if (response.body().size() <= gzip_threshold) {
            return;
        }
        add_vary(response, "Accept-Encoding");
        if (request_accepts_gzip()) {
            response.body() = gzip(response.body());
            response.set(http::field::content_encoding, "gzip");
            response.prepare_payload();
        }
    }

    void handle()
    {
        keep_alive_ = request_.keep_alive();
        shape_ = Shape::other;
        points_ = 0;
        const std::string_view method(request_.method_string().data(),
                                      request_.method_string().size());
        const std::string_view target(request_.target().data(), request_.target().size());
        HttpInput input;
        input.method = method;
        input.target = target;
        const auto content_type = request_.find(http::field::content_type);
        if (content_type != request_.end()) {
            input.content_type =
                std::string_view(content_type->value().data(), content_type->value().size());
        }
        input.body = request_.body();
        try {
            auto decoded = decode_request(input, server_.service_.limits());
            if (auto* failure = std::get_if<DecodeError>(&decoded)) {
                if (failure->google) {
                    shape_ = Shape::google;
                }
                const char* status = failure->status == 404 ? "NOT_FOUND" : "INVALID_REQUEST";
                auto response =
                    make_response(failure->status, "application/json",
                                  failure->google ? google_error(status, failure->message)
                                                  : error_body(status, failure->message));
                if (!failure->allow.empty()) {
                    response.set(http::field::allow, failure->allow);
                }
                send(std::move(response), false);
                return;
            }
            const Request& request = std::get<Request>(decoded);
            shape_ = shape_of(request.route);
            switch (request.route) {
            case Route::preflight:
                send(preflight(), false);
                return;
            case Route::page:
                send_page(request);
                return;
            case Route::csv:
                start_csv(request);
                return;
            case Route::metrics:
                send_metrics(request, target);
                return;
            case Route::health:
            case Route::datasets:
            case Route::elevation:
            case Route::lookup:
            case Route::google:
                break;
            }
            Answer answer = server_.service_.answer(request);
            if (answer.status == 200) {
                points_ = request.points.size();
            }
            send(make_response(answer.status, answer.content_type, std::move(answer.body)),
                 request.head);
        } catch (const std::exception& failure) {
            {
                const std::lock_guard<std::mutex> lock(error_mutex());
                std::cerr << "Error: " << failure.what() << " (" << loggable(target) << ")"
                          << std::endl;
            }
            send(make_response(500, "application/json",
                               error_body("SERVER_ERROR", "The server failed to answer.")),
                 false);
        }
    }

    static std::mutex& error_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    http::response<http::string_body> make_response(unsigned status, const std::string& type,
                                                    std::string body)
    {
        http::response<http::string_body> response(static_cast<http::status>(status),
                                                   request_.version());
        response.set(http::field::content_type, type);
        response.body() = std::move(body);
        common_headers(response);
        response.prepare_payload();
        return response;
    }

    http::response<http::string_body> preflight()
    {
        http::response<http::string_body> response(http::status::no_content, request_.version());
        response.set(http::field::allow, "GET, HEAD, POST, OPTIONS");
        if (!server_.settings_.cors_origin.empty()) {
            response.set(http::field::access_control_allow_methods, "GET, HEAD, POST, OPTIONS");
            response.set(http::field::access_control_allow_headers, "Content-Type");
            response.set(http::field::access_control_max_age, "600");
        }
        common_headers(response);
        response.prepare_payload();
        return response;
    }

    void send_metrics(const Request& request, std::string_view target)
    {
        if (!server_.settings_.metrics) {
            shape_ = Shape::other;
            const std::string path(target.substr(0, target.find('?')));
            send(make_response(404, "application/json",
                               error_body("NOT_FOUND", "No such path: '" + path + "'.")),
                 false);
            return;
        }
        send(make_response(
                 200, "text/plain; version=0.0.4; charset=utf-8",
                 server_.metrics_.render(server_.service_.statistics(), VARNQUERY_VERSION)),
             request.head);
    }

    void send_page(const Request& request)
    {
        const WebFile* file = find_web_file(request.page);
        auto response =
            make_response(200, std::string(file->content_type), std::string(file->content));
        // The page fetches nothing but this server's own files and API.
        response.set("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        response.set(http::field::cache_control, "no-cache");
        send(std::move(response), request.head);
    }

    // The answer, or for HEAD its head alone (the same Content-Length).
    void send(http::response<http::string_body>&& response, bool head)
    {
        compress(response);
        if (head) {
            auto head_only = std::make_shared<http::response<http::empty_body>>(response.base());
            head_only->content_length(response.body().size());
            write_message(head_only, response.result_int(), 0);
            return;
        }
        const std::size_t bytes = response.body().size();
        const unsigned status = response.result_int();
        write_message(std::make_shared<http::response<http::string_body>>(std::move(response)),
                      status, bytes);
    }

    template <typename Message>
    void write_message(const std::shared_ptr<Message>& message, unsigned status, std::size_t bytes)
    {
        const bool close_after = !message->keep_alive();
        stream_.expires_after(server_.settings_.write_timeout);
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, close_after, status,
                           bytes](beast::error_code error, std::size_t) {
                              self->log_request(status, bytes);
                              self->record(status);
                              if (error || close_after) {
                                  self->close();
                                  return;
                              }
                              self->wait_for_next_request();
                          });
    }

    void respond_body_too_large()
    {
        respond_error(413,
                      "The request body is larger than " +
                          std::to_string(server_.settings_.max_body) + " bytes.",
                      true);
    }

    void respond_error(unsigned status, const std::string& message, bool close_after)
    {
        keep_alive_ = !close_after;
        shape_ = Shape::other;
        points_ = 0;
        request_ = {};
        request_.version(11);
        auto response =
            make_response(status, "application/json", error_body("INVALID_REQUEST", message));
        if (close_after) {
            response.keep_alive(false);
        }
        send(std::move(response), false);
    }

    // The batch tool's output, written as it is made, in chunks.
    void start_csv(const Request& request)
    {
        Answer error;
        csv_ = server_.service_.start_csv(request, error);
        if (!csv_) {
            send(make_response(error.status, error.content_type, std::move(error.body)), false);
            return;
        }
        auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok,
                                                                       request_.version());
        head->set(http::field::content_type, "text/csv; charset=utf-8");
        common_headers(*head);
        // The output is at least as long as the body: compressed as it streams
        // where a compressed plain answer would be.
        csv_gzip_.reset();
        csv_finished_ = false;
        if (request.csv.size() > gzip_threshold) {
            add_vary(*head, "Accept-Encoding");
            if (request_accepts_gzip()) {
                csv_gzip_ = std::make_unique<GzipEncoder>();
                head->set(http::field::content_encoding, "gzip");
            }
        }
        head->chunked(true);
        head->set(http::field::trailer, "Varnquery-Line-Errors, Varnquery-First-Line-Error");
        csv_serializer_ = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        csv_head_ = head;
        csv_bytes_ = 0;
        stream_.expires_after(server_.settings_.write_timeout);
        http::async_write_header(
            stream_, *csv_serializer_,
            [self = shared_from_this()](beast::error_code failure, std::size_t) {
                if (failure) {
                    self->close();
                    return;
                }
                self->write_csv_piece();
            });
    }

    void write_csv_piece()
    {
        std::string_view piece;
        bool more = false;
        try {
            more = !csv_finished_ && csv_->next(piece);
            if (csv_gzip_ && !csv_finished_) {
                csv_compressed_.clear();
                if (more) {
                    csv_gzip_->write(piece, csv_compressed_);
                } else {
                    csv_gzip_->finish(csv_compressed_); // its last piece, then the end
                    csv_finished_ = true;
                    more = true;
                }
                piece = csv_compressed_;
            }
        } catch (const std::exception&) {
            close(); // cut off mid-stream: the client sees no last chunk
            return;
        }
        stream_.expires_after(server_.settings_.write_timeout);
        if (more && piece.empty()) {
            net::post(stream_.get_executor(),
                      beast::bind_front_handler(&Session::write_csv_piece, shared_from_this()));
            return;
        }
        if (more) {
            csv_bytes_ += piece.size();
            net::async_write(stream_, http::make_chunk(net::buffer(piece.data(), piece.size())),
                             [self = shared_from_this()](beast::error_code failure, std::size_t) {
                                 if (failure) {
                                     self->close();
                                     return;
                                 }
                                 self->write_csv_piece();
                             });
            return;
        }
        const bool close_after = !csv_head_->keep_alive();
        // Lines that held no point, told after the output as trailer fields.
        csv_trailer_.set("Varnquery-Line-Errors", std::to_string(csv_->line_errors()));
        if (csv_->line_errors() > 0) {
            csv_trailer_.set("Varnquery-First-Line-Error", csv_->first_line_error());
        }
        net::async_write(
            stream_, http::make_chunk_last(csv_trailer_),
            [self = shared_from_this(), close_after](beast::error_code failure, std::size_t) {
                self->log_request(200, self->csv_bytes_);
                self->record(200);
                self->csv_.reset();
                self->csv_gzip_.reset();
                if (failure || close_after) {
                    self->close();
                    return;
                }
                self->wait_for_next_request();
            });
    }

    void record(unsigned status)
    {
        server_.metrics_.record(shape_, status, points_, Clock::now() - started_);
    }

    void log_request(unsigned status, std::size_t bytes)
    {
        if (!server_.settings_.access_log) {
            return;
        }
        const double milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        char timing[32];
        std::snprintf(timing, sizeof timing, "%.3f", milliseconds);
        const auto method = request_.method_string();
        server_.log(peer_ + " \"" + loggable(std::string_view(method.data(), method.size())) + " " +
                    loggable(std::string_view(request_.target().data(), request_.target().size())) +
                    "\" " + std::to_string(status) + " " + std::to_string(bytes) + " " + timing +
                    " ms");
    }

    void close()
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        idle_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
        server_.forget(weak_from_this());
        server_.session_ended();
    }

    Impl& server_;
    beast::tcp_stream stream_;
    net::steady_timer idle_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    std::string peer_;
    Clock::time_point started_ = Clock::now();
    bool keep_alive_ = true;
    bool idle_wait_ = false;
    bool closed_ = false;
    std::unique_ptr<Service::CsvAnswers> csv_;
    std::shared_ptr<http::response<http::empty_body>> csv_head_;
    std::shared_ptr<http::response_serializer<http::empty_body>> csv_serializer_;
    std::size_t csv_bytes_ = 0;
    http::fields csv_trailer_;
    std::unique_ptr<GzipEncoder> csv_gzip_; // for a compressed csv answer
    std::string csv_compressed_;
    bool csv_finished_ = false;  // the compressed stream's end is written
    Shape shape_ = Shape::other; // of the request being answered, for the metrics
    std::uint64_t points_ = 0;
};

bool HttpServer::Impl::listen(std::string& error)
{
    beast::error_code failure;
    const auto address = net::ip::make_address(settings_.address, failure);
    if (failure) {
        error = "'" + settings_.address + "' is no IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, settings_.port);
    acceptor_.open(endpoint.protocol(), failure);
    if (!failure) {
        acceptor_.set_option(net::socket_base::reuse_address(true), failure);
    }
    if (!failure) {
        acceptor_.bind(endpoint, failure);
    }
    if (!failure) {
        acceptor_.listen(net::socket_base::max_listen_connections, failure);
    }
    if (failure) {
        error = failure.message();
        return false;
    }
    bound_port_ = acceptor_.local_endpoint().port();
    return true;
}

void HttpServer::Impl::accept()
{
    accepting_ = true;
    acceptor_.async_accept(net::make_strand(io_),
                           [this](beast::error_code error, tcp::socket socket) {
                               accepting_ = false;
                               if (error || stopping_) {
                                   return; // closed for a stop
                               }
                               auto session = std::make_shared<Session>(*this, std::move(socket));
                               {
                                   const std::lock_guard<std::mutex> lock(sessions_mutex_);
                                   sessions_.insert(session);
                               }
                               session_started();
                               session->start();
                               // At the connection limit, new connections wait in the kernel's
                               // queue.
                               if (active_ < settings_.max_connections) {
                                   accept();
                               }
                           });
}

void HttpServer::Impl::session_started()
{
    ++active_;
    metrics_.connection_opened();
}

void HttpServer::Impl::session_ended()
{
    metrics_.connection_closed();
    const std::size_t left = --active_;
    if (stopping_) {
        if (left == 0) {
            io_.stop();
        }
        return;
    }
    if (left < settings_.max_connections && !accepting_.exchange(true)) {
        net::post(acceptor_.get_executor(), [this] { accept(); });
    }
}

void HttpServer::Impl::stop()
{
    stopping_ = true;
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
    });
    std::vector<std::shared_ptr<Session>> sessions;
    {
        const std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (const auto& weak : sessions_) {
            if (auto session = weak.lock()) {
                sessions.push_back(std::move(session));
            }
        }
    }
    for (const auto& session : sessions) {
        session->close_if_idle();
    }
    if (active_ == 0) {
        io_.stop();
    }
    drain_.expires_after(settings_.drain_timeout);
    drain_.async_wait([this](beast::error_code error) {
        if (!error) {
            io_.stop(); // requests that did not finish in time are cut off
        }
    });
}

void HttpServer::Impl::run()
{
    signals_.async_wait([this](beast::error_code error, int) {
        if (!error) {
            stop();
        }
    });
    net::post(acceptor_.get_executor(), [this] { accept(); });
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < settings_.threads; ++i) {
        threads.emplace_back([this] { io_.run(); });
    }
    io_.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

HttpServer::HttpServer(Service& service, ServerSettings settings)
    : impl_(std::make_unique<Impl>(service, std::move(settings)))
{
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(std::string& error)
{
    return impl_->listen(error);
}

unsigned short HttpServer::port() const
{
    return impl_->port();
}

void HttpServer::run()
{
    impl_->run();
}

} // namespace varnquery::server
