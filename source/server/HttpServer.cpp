#include "HttpServer.h"

#include "AccessLog.h"
#include "BodyBudget.h"
#include "Listener.h"
#include "Metrics.h"
#include "Respond.h"
#include "ResponseHead.h"
#include "Session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace varnquery::server {

namespace net = boost::asio;

namespace {

// The answer for a connection that cannot be served for want of
// descriptors, written whole by the Listener: its head as every answer's.
std::string busy_answer(const Responder& responder)
{
    const Response response =
        responder.error(503, "The server is out of resources; try again shortly.");
    std::string text;
    append_head(text, response, 11, false);
    return text + response.body;
}

} // namespace

class HttpServer::Impl {
public:
    Impl(Service& service, ServerSettings settings)
        : service_(service), settings_(std::move(settings)), budget_(settings_.body_budget),
          io_(1), contexts_{&io_},
          responder_(service, settings_.cors_origin, settings_.metrics ? &metrics_ : nullptr),
          log_(settings_.access_log), context_{settings_,
                                               responder_,
                                               budget_,
                                               log_,
                                               metrics_,
                                               stopping_,
                                               [this](const std::weak_ptr<Session>& session) {
                                                   closed(session);
                                               }},
          listener_(
              io_, settings_.max_connections, busy_answer(responder_),
              [this] {
                  next_ = (next_ + 1) % contexts_.size();
                  return contexts_[next_]->get_executor();
              },
              [this](Listener::Socket&& socket) { opened(std::move(socket)); }),
          signals_(io_, SIGINT, SIGTERM), reload_(io_, SIGHUP), drain_(io_)
    {
        // One context a thread, each run by that thread alone: a
        // connection's handlers never wait for a lock that another thread
        // holds (the concurrency hint 1 still lets any thread post to it).
        for (unsigned i = 1; i < settings_.threads; ++i) {
            more_contexts_.push_back(std::make_unique<net::io_context>(1));
            contexts_.push_back(more_contexts_.back().get());
        }
    }

    bool listen(std::string& error)
    {
        return listener_.listen(settings_.address, settings_.port, error);
    }
    [[nodiscard]] unsigned short port() const { return listener_.port(); }

    void run()
    {
        signals_.async_wait([this](boost::system::error_code error, int) {
            if (!error) {
                stop();
            }
        });
        wait_for_reload();
        listener_.start();
        // Every context runs until stop_all(), with or without connections.
        std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
        for (net::io_context* context : contexts_) {
            busy.push_back(net::make_work_guard(*context));
        }
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < contexts_.size(); ++i) {
            threads.emplace_back([context = contexts_[i]] { context->run(); });
        }
        io_.run();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

private:
    void stop_all()
    {
        for (net::io_context* context : contexts_) {
            context->stop();
        }
    }

    void opened(Listener::Socket&& socket)
    {
        auto session = std::make_shared<Session>(context_, std::move(socket));
        {
            const std::lock_guard<std::mutex> lock(sessions_mutex_);
            sessions_.insert(session);
        }
        session->start();
    }

    void closed(const std::weak_ptr<Session>& session)
    {
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(sessions_mutex_);
            sessions_.erase(session);
            last = sessions_.empty();
        }
        if (stopping_) {
            if (last) {
                stop_all();
            }
            return;
        }
        listener_.connection_closed();
    }

    void wait_for_reload()
    {
        reload_.async_wait([this](boost::system::error_code error, int) {
            if (error) {
                return;
            }
            service_.drop_tiles();
            wait_for_reload();
        });
    }

    void stop()
    {
        stopping_ = true;
        listener_.stop();
        reload_.cancel();
        std::vector<std::shared_ptr<Session>> sessions;
        {
            const std::lock_guard<std::mutex> lock(sessions_mutex_);
            for (const auto& weak : sessions_) {
                if (auto session = weak.lock()) {
                    sessions.push_back(std::move(session));
                }
            }
        }
        if (sessions.empty()) {
            stop_all();
            return;
        }
        for (const auto& session : sessions) {
            session->close_if_idle();
        }
        drain_.expires_after(settings_.drain_timeout);
        drain_.async_wait([this](boost::system::error_code error) {
            if (!error) {
                stop_all(); // requests that did not finish in time are cut off
            }
        });
    }

    Service& service_;
    const ServerSettings settings_;
    // Before io_: sessions that io_ still holds when it is destroyed give
    // their share of it back.
    BodyBudget budget_;
    // Before io_, so destroyed after it: io_'s pending accept holds a socket
    // of the context it is for, which must outlive it.
    std::vector<std::unique_ptr<net::io_context>> more_contexts_;
    net::io_context io_;                     // the listener's, the signals' and some connections'
    std::vector<net::io_context*> contexts_; // io_, then more_contexts_
    std::size_t next_ = 0;                   // the context of the last connection; the listener's
    Metrics metrics_;                        // counted even where /metrics is off
    Responder responder_;
    AccessLog log_;
    std::atomic<bool> stopping_{false};
    SessionContext context_;
    Listener listener_;
    net::signal_set signals_;
    net::signal_set reload_;
    net::steady_timer drain_;
    std::mutex sessions_mutex_;
    std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions_;
};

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
