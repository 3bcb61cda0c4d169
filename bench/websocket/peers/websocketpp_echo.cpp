// websocketpp echo server, the benchmark's peer: its Asio transport without TLS, logging off and
// run() called from one thread per core, as websocketpp's own thread-pool and conformance-test servers
// do, with Nagle off like every other server in the run.
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

// The stock Asio configuration (thread-safe), with both loggers silenced.
struct BenchConfig : public websocketpp::config::asio {
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
};

using Server = websocketpp::server<BenchConfig>;

void on_message(Server* server, websocketpp::connection_hdl hdl, Server::message_ptr message) {
    websocketpp::lib::error_code ec;
    server->send(hdl, message->get_payload(), message->get_opcode(), ec);
}

// The socket-init handler runs before the socket is accepted; the TCP pre-init one runs on the open socket.
void on_tcp_pre_init(Server* server, websocketpp::connection_hdl hdl) {
    boost::system::error_code ec;
    server->get_con_from_hdl(hdl)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: websocketpp_echo PORT [THREADS]   (THREADS defaults to the number of cores)\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : static_cast<int>(std::thread::hardware_concurrency());
    Server server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    server.set_listen_backlog(4096);
    server.set_tcp_pre_init_handler(std::bind(&on_tcp_pre_init, &server, std::placeholders::_1));
    server.set_message_handler(std::bind(&on_message, &server, std::placeholders::_1, std::placeholders::_2));
    server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    server.start_accept();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&server] { server.run(); });
    server.run();
    for (std::thread& t : pool) t.join();
    return 0;
}
