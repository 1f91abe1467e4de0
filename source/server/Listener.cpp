/*
 * Accepts connections one at a time and hands each socket to on_connection_, keeping the number
 * open within the limit. start, stop and connection_closed move their work onto the strand, where
 * the accept and retry handlers run too, so the counters and flags need no lock. accept begins an
 * accept only when the flags and the count permit, and on_accept leads back to it, directly or
 * after a short wait. listen must have succeeded before start.
 */
#include "Listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnquery::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The first is the process's own limit, the second the whole system's.
bool out_of_descriptors(const boost::system::error_code& error)
{
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

Listener::Listener(net::io_context& io, std::size_t max_connections, std::string busy_answer,
                   NextExecutor next_executor, OnConnection on_connection)
    : strand_(net::make_strand(io)), next_executor_(std::move(next_executor)), acceptor_(strand_),
      retry_(strand_), max_connections_(max_connections), busy_answer_(std::move(busy_answer)),
      on_connection_(std::move(on_connection)), reserve_fd_(::open("/dev/null", O_RDONLY))
{
}

Listener::~Listener()
{
    if (reserve_fd_ >= 0) {
        ::close(reserve_fd_);
    }
}

bool Listener::listen(const std::string& address, unsigned short port, std::string& error)
{
    boost::system::error_code failure;
    // Takes a literal address only; host names are not looked up.
    const auto ip = net::ip::make_address(address, failure);
    if (failure) {
        error = "'" + address + "' is no IP address";
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), failure);
    // Each step runs only if the ones before it succeeded, so failure keeps the first error for
    // the message.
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
    // Asked of the socket, because with port 0 the system has chosen the number.
    port_ = acceptor_.local_endpoint().port();
    return true;
}

void Listener::start()
{
    net::dispatch(strand_, [this] { accept(); });
}

void Listener::stop()
{
    net::dispatch(strand_, [this] {
        // Set before the cancel and the close: a retry handler already queued with success still
        // calls accept, which then returns at once.
        stopped_ = true;
        retry_.cancel();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
}

void Listener::connection_closed()
{
    // Posted, so open_ changes on the strand whichever thread calls. The accept after it resumes
    // taking connections if the limit had stopped them.
    net::post(strand_, [this] {
        --open_;
        accept();
    });
}

void Listener::accept()
{
    if (stopped_ || accepting_ || open_ >= max_connections_) {
        return; // at the limit, new connections wait in the kernel's queue
    }
    accepting_ = true;
    // The executor is picked now, before a client exists, and the coming socket belongs to that
    // context from the start.
    acceptor_.async_accept(next_executor_(),
                           [this](const boost::system::error_code& error, Socket socket) {
                               on_accept(error, std::move(socket));
                           });
}

void Listener::on_accept(const boost::system::error_code& error, Socket socket)
{
    // Cleared first, or the accept calls below and from the timer would all return without doing
    // anything.
    accepting_ = false;
    if (stopped_ || error == net::error::operation_aborted) {
        return;
    }
    if (error) {
        if (out_of_descriptors(error)) {
            refuse_one();
        }
        // Whatever failed (descriptors, memory, a connection reset before it
        // was taken), try again shortly rather than stop accepting.
        retry_.expires_after(std::chrono::milliseconds(50));
        // A closing connection may start an accept during the wait; the timer's own call then
        // finds accepting_ set and returns.
        retry_.async_wait([this](const boost::system::error_code& cancelled) {
            if (!cancelled) {
                accept();
            }
        });
        return;
    }
    // Counted before the handover, so each connection_closed has an increment to take back.
    ++open_;
    on_connection_(std::move(socket));
    accept();
}

void Listener::refuse_one()
{
    if (reserve_fd_ < 0) {
        return;
    }
    ::close(reserve_fd_);
    // Closing the reserve has freed one descriptor for this call. It can still fail, for instance
    // if another thread took the descriptor first.
    const int client = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
        // A short answer into an empty send buffer: it does not block. What
        // the client sent is read first, so that the close is no reset.
        char ignored[4096];
        [[maybe_unused]] auto done = ::recv(client, ignored, sizeof ignored, MSG_DONTWAIT);
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE.
        done =
            ::send(client, busy_answer_.data(), busy_answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }
    // Taken back only after the client's descriptor is closed. If it fails, reserve_fd_ is -1 and
    // later calls return at once.
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace varnquery::server
