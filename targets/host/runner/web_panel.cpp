/*
 * Serves a browser page on the loopback address through which someone watches and drives a running
 * session. Requests are handled on the HTTP server's threads, apart from the one running the
 * session: state and picture requests copy what was published in the shared view, under its mutex,
 * while a control arrives as text, is parsed here and is posted to the session's queue. start()
 * installs the routes, binds the port and only then begins listening on a thread, which stop()
 * ends and joins.
 */
#include "web_panel.h"

#include <httplib.h>

#include "board/power_scenarios.h"
#include "web_assets.h"  // generated from runner/web/ at build time

namespace runner {

namespace {

// The names the panel offers in its lists, with their help texts.
std::string choices_json() {
    std::string out = "{";
    auto list = [&](const char* key, const auto& table) {
        // A size of 1 means only the opening brace is there, so the first list gets no comma
        // before it.
        out += std::string(out.size() > 1 ? "," : "") + "\"" + key + "\":[";
        bool first = true;
        for (const auto& entry : table) {
            out += std::string(first ? "" : ",") + "{\"name\":" + json_string(entry.name) + ",\"help\":" + json_string(entry.help) + "}";
            first = false;
        }
        out += "]";
    };
    list("faults", sim::board_faults());
    list("batteries", sim::battery_scenarios());
    list("sources", sim::source_scenarios());
    return out + "}";
}

}  // namespace

// Both references are used from the server's threads, so the session and the view must outlive the
// panel.
WebPanel::WebPanel(Session& session, SessionView& view) : session_(session), view_(view) {}

// The handlers capture this, so the thread has to be joined before the members go away.
WebPanel::~WebPanel() { stop(); }

bool WebPanel::start(int port, std::string* error) {
    server_ = std::make_unique<httplib::Server>();
    httplib::Server& server = *server_;
    // A page from another site in the same browser must not drive the device: controls need a
    // header no cross-site form can send without a preflight we never answer, and every request
    // must name this host (a DNS rebinding name does not).
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        // Built at each request, since with port 0 the number is known only after binding. With
        // port_ 8080, "localhost:8080" passes and a bare "localhost" gets 403.
        const std::string suffix = ":" + std::to_string(port_);
        if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
            response.status = 403;
            response.set_content("this panel answers on 127.0.0.1 only\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(web_assets::kPanelHtml, "text/html; charset=utf-8");
    });
    server.Get("/panel.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(web_assets::kPanelCss, "text/css; charset=utf-8");
    });
    server.Get("/panel.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(web_assets::kPanelJs, "text/javascript; charset=utf-8");
    });
    server.Get("/api/choices", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(choices_json(), "application/json");
    });
    // The state, and the log from byte `log` on (the page keeps what it has).
    server.Get("/api/state", [this](const httplib::Request& request, httplib::Response& response) {
        // Without the parameter, or with text that is no number, the reply starts at the log's
        // first byte.
        size_t from = 0;
        if (request.has_param("log")) from = size_t(std::strtoull(request.get_param_value("log").c_str(), nullptr, 10));
        std::string state, log;
        uint64_t oled = 0, front = 0;
        size_t log_end = 0;
        {
            std::lock_guard<std::mutex> lock(view_.mutex);
            // The state is spliced into the reply unquoted, so before the first publish an empty
            // object keeps the JSON valid.
            state = view_.state_json.empty() ? "{}" : view_.state_json;
            log_end = view_.log.size();
            // One reply carries at most 262144 bytes of log. For a log of 600000 bytes, requests
            // from 0, 262144 and 524288 return log_end 262144, 524288 and 600000; the caller
            // passes log_end back as its next start.
            if (from < log_end) log = view_.log.substr(from, 256 * 1024);
            log_end = std::min(log_end, from + log.size());
            if (from > view_.log.size()) log_end = view_.log.size();
            oled = view_.oled_version;
            front = view_.front_version;
        }
        response.set_content("{\"state\":" + state + ",\"oled\":" + std::to_string(oled) + ",\"front\":" +
                                 std::to_string(front) + ",\"log\":" + json_string(log) +
                                 ",\"log_end\":" + std::to_string(log_end) + "}",
                             "application/json");
        response.set_header("Cache-Control", "no-store");
    });
    auto picture = [this](std::string SessionView::*png) {
        return [this, png](const httplib::Request&, httplib::Response& response) {
            // Held until set_content has copied the picture, so a publish cannot replace the bytes
            // halfway.
            std::lock_guard<std::mutex> lock(view_.mutex);
            if ((view_.*png).empty()) {
                response.status = 404;
                return;
            }
            response.set_content(view_.*png, "image/png");
            response.set_header("Cache-Control", "no-store");
        };
    };
    server.Get("/api/oled.png", picture(&SessionView::oled_png));
    server.Get("/api/front.png", picture(&SessionView::front_png));
    server.Post("/api/control", [this](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("X-Torvane-Panel") != "1") {
            response.status = 403;
            response.set_content("controls come from the panel\n", "text/plain");
            return;
        }
        std::string error;
        // Parsing before queueing lets the sender see the reason: "step 0" comes back as 400 with
        // the parser's message. The later "queued" says only that the control was accepted, as it
        // acts at the device's next tick.
        const std::optional<Control> control = parse_control(request.body, &error);
        if (!control) {
            response.status = 400;
            response.set_content(error + "\n", "text/plain");
            return;
        }
        session_.post(*control);
        response.set_content("queued\n", "text/plain");
    });

    // The loopback address only: the panel drives a device and reads host folders.
    if (port == 0) {
        // The port the system picked is kept for the Host check above.
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            *error = "no free port on 127.0.0.1";
            return false;
        }
    } else {
        port_ = port;
        if (!server.bind_to_port("127.0.0.1", port)) {
            *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
            return false;
        }
    }
    // listen_after_bind() blocks until the server stops, hence the thread. Binding has already
    // happened on the caller's thread, so a port in use is reported by start() itself.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void WebPanel::stop() {
    // Stopping comes first, or the join would wait on a server still listening. Both tests let
    // this run before start(), after a failed bind, or again from the destructor.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace runner
