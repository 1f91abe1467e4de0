#pragma once

// The listening socket and the one decision of when to accept: on its own
// strand, at most max_connections open at once (more wait in the kernel's
// queue), one accept in flight at a time. Out of file descriptors, it
// answers the waiting connection 503 from a descriptor kept in reserve, and
// tries again shortly.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace varnquery::server {

class Listener {
public:
    // A connection's socket, on the io_context of the thread that serves it
    // (not a type-erased executor: its handlers are dispatched directly).
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;
    // Takes each accepted connection; it must call connection_closed() once
    // the connection is closed.
    using OnConnection = std::function<void(Socket&&)>;
    // The executor of the next connection's socket (called on the strand).
    using NextExecutor = std::function<boost::asio::io_context::executor_type()>;

    // `busy_answer`: the whole HTTP answer for a connection that cannot be
    // served for want of descriptors.
    Listener(boost::asio::io_context& io, std::size_t max_connections, std::string busy_answer,
             NextExecutor next_executor, OnConnection on_connection);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens; false, with the reason, when it cannot.
    bool listen(const std::string& address, unsigned short port, std::string& error);
    [[nodiscard]] unsigned short port() const { return port_; }

    void start();
    // Accepts no more and closes the listening socket.
    void stop();
    // From any thread: a connection it handed out has closed.
    void connection_closed();

private:
    void accept();
    void on_accept(const boost::system::error_code& error, Socket socket);
    // Out of descriptors: answers one waiting connection with the reserve one.
    void refuse_one();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    const NextExecutor next_executor_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    const std::size_t max_connections_;
    const std::string busy_answer_;
    const OnConnection on_connection_;
    unsigned short port_ = 0;
    int reserve_fd_ = -1;
    // On the strand only.
    std::size_t open_ = 0;
    bool accepting_ = false;
    bool stopped_ = false;
};

} // namespace varnquery::server
