// Boost.Beast WebSocket echo server, the benchmark's peer: the asynchronous server shape of Beast's
// examples (one io_context run by one thread per core, a strand per connection, a flat_buffer per
// session, the suggested server timeouts), with Nagle off like every other server in the run.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One WebSocket connection; each pending handler holds a shared_ptr to the session, so it lives
// while an operation is outstanding and is destroyed once a handler returns without starting
// another.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

    // Dispatching onto the socket's executor, the per-connection strand made in do_accept, runs
    // the setup on that strand.
    void run() { net::dispatch(ws_.get_executor(), beast::bind_front_handler(&Session::on_run, shared_from_this())); }

private:
    void on_run() {
        // The server timeouts are set before the handshake is accepted, so they cover it.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
    }
    void on_accept(beast::error_code ec) {
        if (!ec) do_read();
    }
    void do_read() { ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this())); }
    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return;
        // The reply takes the type of the message just read, text or binary.
        ws_.text(ws_.got_text());
        // Only one read or one write is pending at a time, because the next read starts in
        // on_write, so buffer_ is never changed while it is being sent.
        ws_.async_write(buffer_.data(), beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }
    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return;
        // Emptying the buffer keeps the next message from being appended to the last one.
        buffer_.consume(buffer_.size());
        do_read();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

// Accepts connections on its own strand and gives each accepted socket a new strand and a new
// Session.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, const tcp::endpoint& endpoint) : ioc_(ioc), acceptor_(net::make_strand(ioc)) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }
    void run() { do_accept(); }

private:
    void do_accept() {
        acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            // A failure to set TCP_NODELAY lands in ec, and the session starts either way.
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Session>(std::move(socket))->run();
        }
        // Accepting again even after an error keeps the listener running.
        do_accept();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: beast_echo PORT [THREADS]   (THREADS defaults to the number of cores)\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    // Without THREADS, the count of hardware threads is used; a given value below 1 becomes 1.
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : static_cast<int>(std::thread::hardware_concurrency());
    // The thread count goes to io_context as its concurrency hint.
    net::io_context ioc{threads};
    std::make_shared<Listener>(ioc, tcp::endpoint{net::ip::make_address("127.0.0.1"), port})->run();
    std::vector<std::thread> pool;
    // threads - 1 extra threads plus the main thread run the io_context, e.g. 8 in all when
    // THREADS is 8.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    // The joins are reached only once run has returned in every thread.
    for (std::thread& t : pool) t.join();
    return 0;
}
