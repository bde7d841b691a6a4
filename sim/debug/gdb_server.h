// A server for GDB's remote serial protocol on the simulated board: one
// client at a time, all-stop, one thread. The core waits halted for a
// client; while it runs, the client's interrupt byte is looked for every few
// thousand blocks and whenever the board waits for the serial line's far end.
// A second client is told no at once, with an error GDB shows; a client
// that goes leaves the core halted for the next one, after what it sent
// before it went (a detach, say) has been done.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "board/debug_monitor.h"
#include "debug/rsp_connection.h"

namespace speedlab::debug {

class GdbServer {
public:
    enum class Outcome {
        ended,        // the run ended and the client was told
        detached,     // the client let the run go on; it has ended since
        killed,       // the client ended the run
        interrupted,  // `interrupted` said so while no run was going on
        reset,        // the client asked for a reset: rebind() to a new board, serve() again
    };

    // `interrupted` (Ctrl-C of this process) is asked while waiting for a
    // client or a packet. `notes` hears of clients turned away and of
    // clients that went, a line each.
    GdbServer(DebugMonitor &monitor, RspListener &listener, std::function<bool()> interrupted, std::ostream &notes);

    // Serves clients until the run has ended or a client detached or killed
    // it. `on_end` is called once, when the run ends, before a client is told.
    Outcome serve(const std::function<void(const RunResult &)> &on_end);
    // The board that replaces the one reset; the client stays connected.
    void rebind(DebugMonitor &monitor);
    // For the board's waits for the far end of the serial line: true once the
    // client has asked to halt (or has gone).
    bool interrupt_arrived();

private:
    enum class Next { serve, resume, step, detach, kill };

    Outcome serve_clients(const std::function<void(const RunResult &)> &on_end);
    Next handle(const std::string &packet);
    std::string handle_query(const std::string &packet);
    std::string handle_breakpoint(const std::string &packet, bool insert);
    std::string handle_v(const std::string &packet, Next &next);
    std::string handle_monitor(const std::string &hex_command);
    std::string read_registers() const;
    std::string write_registers(const std::string &hex);
    std::string read_register(const std::string &args) const;
    std::string write_register(const std::string &args);
    std::string read_memory(const std::string &args) const;
    std::string write_memory(const std::string &args, bool binary);
    std::string stop_reply(const DebugMonitor::Halt &halt) const;
    std::string end_reply(const RunResult &result, bool final) const;
    void console(const std::string &text);
    // The client has gone (or has been let go, its last reply sent): it
    // leaves nothing behind that would halt the core.
    void drop_client();
    void let_client_go();

    DebugMonitor *monitor_;
    RspListener &listener_;
    std::function<bool()> interrupted_;
    std::ostream &notes_;
    std::unique_ptr<RspConnection> client_;
    DebugMonitor::Halt last_halt_;
    bool run_ended_ = false;
    bool end_reported_ = false;
    bool reset_requested_ = false;
    bool client_swbreak_ = false, client_hwbreak_ = false;
    std::map<uint32_t, bool> hardware_breakpoints_;  // address -> inserted as Z1
};

}  // namespace speedlab::debug
