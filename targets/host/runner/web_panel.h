// The session's panel in a browser: an HTTP server on the loopback address only, in a thread of
// its own. It reads what the session publishes (SessionView) and posts controls into the
// session's queue; it never touches the device.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "session.h"

namespace httplib {
class Server;
}

namespace runner {

class WebPanel {
public:
    WebPanel(Session& session, SessionView& view);
    ~WebPanel();
    // Listens on 127.0.0.1:port (0: a free port, see port()); false with `error` set when the
    // port cannot be had.
    bool start(int port, std::string* error);
    int port() const { return port_; }
    void stop();

private:
    Session& session_;
    SessionView& view_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace runner
