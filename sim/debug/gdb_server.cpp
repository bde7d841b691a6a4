/*
 * Lets GDB clients, one at a time, debug the simulated core over the remote serial protocol. The
 * serving loop accepts a client and passes each packet to handle(), which answers it from the
 * DebugMonitor or tells the loop to resume, step, detach or kill. The core runs only inside the
 * monitor's step() and resume(), and a poll callback watches the connection meanwhile. The last
 * halt and the flags for the end of the run outlive a client, so the next one finds the core as it
 * was left; rebind() clears them for a new board.
 */
#include "gdb_server.h"

#include <cstdio>
#include <cstring>

#include "debug/target_description.h"

namespace speedlab::debug {

namespace {

// GDB's own signal numbers, which the protocol carries.
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
// The host's own numbers can differ (SIGBUS is 7 on Linux for x86), so the constants of <csignal>
// would not do.
constexpr int kSigBus = 10;
constexpr int kSigSegv = 11;
constexpr int kSigXcpu = 24;

const char kHexDigits[] = "0123456789abcdef";

std::string hex_bytes(const uint8_t *data, size_t n)
{
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kHexDigits[data[i] >> 4];
        s += kHexDigits[data[i] & 15];
    }
    return s;
}

std::string hex_text(const std::string &text)
{
    return hex_bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// A whole hexadecimal number of at most 8 digits.
bool parse_u32(const std::string &s, uint32_t &out)
{
    // Eight digits fill 32 bits exactly, so `v` cannot overflow. `out` is set only on success.
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// Empty text is valid and gives no bytes. Unlike in parse_u32, `out` may hold a part of the data
// after a failure, so it counts only when the result is true.
bool parse_hex_bytes(const std::string &s, std::vector<uint8_t> &out)
{
    if (s.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// "ADDR,LEN" (and what follows a ':' in `rest`, if asked for).
bool parse_range(const std::string &args, uint32_t &address, uint32_t &length, std::string *rest = nullptr)
{
    std::string head = args;
    if (rest) {
        // The first colon is the separator; binary data behind it may contain more of them.
        const size_t colon = args.find(':');
        if (colon == std::string::npos) return false;
        head = args.substr(0, colon);
        *rest = args.substr(colon + 1);
    }
    const size_t comma = head.find(',');
    if (comma == std::string::npos) return false;
    return parse_u32(head.substr(0, comma), address) && parse_u32(head.substr(comma + 1), length);
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

std::string error_reply() { return "E01"; }

// A slice of an XML document as qXfer sends it.
std::string xfer_slice(const std::string &document, const std::string &range)
{
    uint32_t offset = 0, length = 0;
    if (!parse_range(range, offset, length)) return error_reply();
    // Also keeps substr() from throwing for an offset past the end.
    if (offset >= document.size()) return "l";
    const std::string part = document.substr(offset, length);
    // 'm' says that more follows, 'l' that this is the last part. A 300-byte document asked for as
    // "0,100" (hexadecimal, 256 bytes) gives 'm' and 256 bytes, then "100,100" gives 'l' and 44.
    // The sizes are compared before escaping, because offsets count bytes of the document and not
    // of the packet.
    return (offset + part.size() < document.size() ? "m" : "l") + RspConnection::escape_binary(part);
}

}  // namespace

GdbServer::GdbServer(DebugMonitor &monitor, RspListener &listener, std::function<bool()> interrupted,
                     std::ostream &notes)
    : monitor_(&monitor), listener_(listener), interrupted_(std::move(interrupted)), notes_(notes)
{
    // A '?' that comes before the core has run is thus answered with an ordinary "T05" stop.
    last_halt_.kind = DebugMonitor::HaltKind::step;
    // The callback holds `this`, so the server must stay in place for as long as the listener may
    // call it.
    listener_.set_refusal("speedlab-sim serves one debugger at a time and another is connected",
                          [this](const std::string &peer) {
                              notes_ << "gdb: refused a client from " << peer
                                     << ": one debugger at a time, and one is connected" << std::endl;
                          });
}

// Forgets what belonged to the old run. The client is left connected, with the features it
// announced, so a debugger that asked for the reset carries on in the same session.
void GdbServer::rebind(DebugMonitor &monitor)
{
    monitor_ = &monitor;
    last_halt_ = DebugMonitor::Halt{};
    last_halt_.kind = DebugMonitor::HaltKind::step;
    run_ended_ = false;
    end_reported_ = false;
    hardware_breakpoints_.clear();
}

GdbServer::Outcome GdbServer::serve(const std::function<void(const RunResult &)> &on_end)
{
    const Outcome outcome = serve_clients(on_end);
    // The last client reads its last reply before the connection closes.
    if (outcome != Outcome::reset && outcome != Outcome::interrupted) listener_.finish_departures();
    return outcome;
}

GdbServer::Outcome GdbServer::serve_clients(const std::function<void(const RunResult &)> &on_end)
{
    // Reports the end of a run once, however many ways lead here: a run that hit its time limit is
    // reported at that point, and a later kill by the client adds nothing. rebind() arms it again.
    const auto end_run = [this, &on_end](const RunResult &r) {
        if (end_reported_) return;
        end_reported_ = true;
        on_end(r);
    };
    // Result for a run that is cut off from outside: the monitor's current figures, with the
    // reason and message replaced, as in "killed by the debugger at 1.250000 s".
    const auto status = [this](const std::string &message) {
        RunResult r = monitor_->status();
        r.reason = StopReason::interrupted;
        char at[48];
        std::snprintf(at, sizeof at, " at %.6f s", r.seconds);
        r.message = message + at;
        return r;
    };

    for (;;) {
        // A client may already be here, kept from the previous call that ended in a reset.
        if (!client_) {
            const int fd = listener_.accept(interrupted_);
            if (fd < 0) {
                end_run(status("interrupted while waiting for a debugger"));
                return Outcome::interrupted;
            }
            client_ = std::make_unique<RspConnection>(fd);
            // These hold for one client and stay off until its qSupported packet announces them.
            client_swbreak_ = client_hwbreak_ = false;
        }
        std::string packet;
        const RspConnection::Event event = client_->next(packet, interrupted_, &listener_);
        if (event == RspConnection::Event::closed) {
            drop_client();
            // The wait is given the same callback, so it is asked here to tell an interruption by
            // the user from a client that left.
            if (interrupted_ && interrupted_()) {
                end_run(status("interrupted while halted for a debugger"));
                return Outcome::interrupted;
            }
            // With the run over there is nothing to keep halted for another client.
            if (run_ended_) return Outcome::ended;
            // The core stays halted for the next client.
            notes_ << "gdb: the client has gone; the core waits halted at "
                   << monitor_->board().describe_code(monitor_->core_register(UC_ARM_REG_PC)) << " for the next one"
                   << std::endl;
            continue;
        }
        if (event == RspConnection::Event::interrupt) continue;  // halted already

        const Next next = handle(packet);
        // Checked after handle() has sent its reply, and cleared so that the next call does not
        // reset again. The loop has to be left here, as monitor_ still points to the old board
        // until rebind().
        if (reset_requested_) {
            reset_requested_ = false;
            return Outcome::reset;
        }
        switch (next) {
        case Next::serve: break;
        case Next::resume:
        case Next::step: {
            // The client was told of the end as a stop and now wants to go on. It gets the final
            // form of the same reply, and the connection is given up.
            if (run_ended_) {
                client_->send(end_reply(last_halt_.result, true));
                let_client_go();
                return Outcome::ended;
            }
            // The poll is in place just while the core runs. The callback's result is dropped; the
            // halt itself is asked for through request_halt().
            monitor_->set_poll([this] { interrupt_arrived(); });
            const DebugMonitor::Halt halt = next == Next::step ? monitor_->step() : monitor_->resume();
            monitor_->set_poll({});
            last_halt_ = halt;
            if (halt.kind == DebugMonitor::HaltKind::ended) {
                // After an idle end the reply is an exit, which leaves GDB no process to inspect,
                // so the client is let go. After other ends it is served further and can read
                // registers and memory where the run stopped.
                run_ended_ = true;
                end_run(halt.result);
                const bool idle = halt.result.reason == StopReason::idle;
                client_->send(end_reply(halt.result, idle));
                if (idle) {
                    let_client_go();
                    return Outcome::ended;
                }
                break;
            }
            // To a client that has gone, the reply goes nowhere; what it
            // sent before it went is served next.
            client_->send(stop_reply(halt));
            break;
        }
        case Next::detach: {
            // Letting the client go first also removes its breakpoints and watchpoints, which
            // would otherwise keep halting a core that nobody debugs. The loop then resumes after
            // whatever other halt comes, until the run ends by itself.
            let_client_go();
            DebugMonitor::Halt h = last_halt_;
            while (!run_ended_ && h.kind != DebugMonitor::HaltKind::ended) h = monitor_->resume();
            // If the run was over before the detach, its end has been reported already.
            if (!run_ended_) end_run(h.result);
            return Outcome::detached;
        }
        case Next::kill:
            let_client_go();
            end_run(run_ended_ ? last_halt_.result : status("killed by the debugger"));
            return Outcome::killed;
        }
    }
}

// Called again and again while the core runs. A closed connection asks for a halt just as an
// interrupt does, so the core does not run on without its debugger; the serving loop then finds
// the connection closed.
bool GdbServer::interrupt_arrived()
{
    if (client_ && (client_->interrupt_pending() || client_->closed())) monitor_->request_halt();
    // A newcomer that finds the client gone is the next one.
    if (client_ && !client_->closed()) listener_.turn_away_newcomers();
    return monitor_->halt_requested();
}

// The monitor's breakpoints go with the client that set them; left in place, they would stop the
// core under a next client that knows nothing of them. The notes on their kind must be cleared
// together with them.
void GdbServer::drop_client()
{
    client_.reset();
    hardware_breakpoints_.clear();
    monitor_->remove_all();
}

// Hands the connection to the listener instead of closing it at once, so that a last reply can
// still be read; serve() waits for that with finish_departures(). drop_client() then finds client_
// empty and just clears the breakpoints.
void GdbServer::let_client_go()
{
    listener_.see_off(std::move(client_));
    drop_client();
}

// Answers one packet, or returns what the loop has to do. Resume and step return without a reply,
// because the protocol's answer to them is the stop reply, sent once the core has halted. An empty
// reply tells GDB that a packet is not supported.
GdbServer::Next GdbServer::handle(const std::string &p)
{
    std::string reply;
    Next next = Next::serve;
    const std::string args = p.size() > 1 ? p.substr(1) : std::string();
    // An empty packet has no first character to look at; it falls to the default case.
    switch (p.empty() ? '\0' : p[0]) {
    case '?': reply = run_ended_ ? end_reply(last_halt_.result, false) : stop_reply(last_halt_); break;
    case 'g': reply = read_registers(); break;
    case 'G': reply = write_registers(args); break;
    case 'p': reply = read_register(args); break;
    case 'P': reply = write_register(args); break;
    case 'm': reply = read_memory(args); break;
    case 'M': reply = write_memory(args, false); break;
    case 'X': reply = write_memory(args, true); break;
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // An address to resume at follows the signal, which is not delivered
        // (the core takes no exceptions).
        std::string address = args;
        if (p[0] == 'C' || p[0] == 'S') {
            // "C05;8000100" resumes at 0x8000100, while "C05" has no address and goes on from the
            // current PC.
            const size_t semi = args.find(';');
            address = semi == std::string::npos ? std::string() : args.substr(semi + 1);
        }
        uint32_t pc = 0;
        if (!address.empty()) {
            // With a bad address `next` is still Next::serve, so the error is sent and the core
            // stays halted.
            if (!parse_u32(address, pc)) {
                reply = error_reply();
                break;
            }
            monitor_->set_core_register(UC_ARM_REG_PC, pc);
        }
        return p[0] == 'c' || p[0] == 'C' ? Next::resume : Next::step;
    }
    case 'v': reply = handle_v(p, next); break;
    case 'q':
    case 'Q': reply = handle_query(p); break;
    case 'Z':
    case 'z': reply = handle_breakpoint(p, p[0] == 'Z'); break;
    // The OK has to go out here, since the loop gives the connection away as its first step of
    // detaching.
    case 'D': client_->send("OK"); return Next::detach;
    case 'k': return Next::kill;
    case 'H':
    case 'T': reply = "OK"; break;
    default: reply.clear(); break;  // not supported
    }
    // Reached with these values by vCont, whose empty reply must not be sent: GDB would take it
    // for "not supported".
    if (next == Next::resume || next == Next::step) return next;
    client_->send(reply);
    if (next == Next::kill) return next;
    // Switched after sending, because the OK itself still belongs to the mode with
    // acknowledgements.
    if (p == "QStartNoAckMode") client_->set_acknowledging(false);
    return next;
}

// Handles the multi-letter 'v' packets and sets `next` where the loop must act. Packets it does
// not know, such as GDB's probe "vMustReplyEmpty", get the empty reply.
std::string GdbServer::handle_v(const std::string &p, Next &next)
{
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (starts_with(p, "vCont;")) {
        // One thread: the first action that names it, or applies to all.
        const char action = p.size() > 6 ? p[6] : '\0';
        // "vCont;s:1;c" has 's' at this place and steps. A signal given with 'C' or 'S' is
        // dropped, and "vCont;" without an action is an error.
        if (action == 'c' || action == 'C') next = Next::resume;
        else if (action == 's' || action == 'S') next = Next::step;
        else return error_reply();
        return "";
    }
    if (starts_with(p, "vKill")) {
        next = Next::kill;
        return "OK";
    }
    return "";
}

std::string GdbServer::handle_query(const std::string &p)
{
    if (starts_with(p, "qSupported")) {
        // stop_reply() names the kind of breakpoint only to a client that announced it understands
        // this.
        client_swbreak_ = p.find("swbreak+") != std::string::npos;
        client_hwbreak_ = p.find("hwbreak+") != std::string::npos;
        char size[16];
        // PacketSize is a hexadecimal number in the protocol.
        std::snprintf(size, sizeof size, "%zx", RspConnection::kMaxPacket);
        return std::string("PacketSize=") + size +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+";
    }
    if (p == "QStartNoAckMode") return "OK";
    if (starts_with(p, "qXfer:features:read:")) {
        const std::string rest = p.substr(std::strlen("qXfer:features:read:"));
        const size_t colon = rest.find(':');
        // The description is one document without includes, so no other annex name is known.
        if (colon == std::string::npos || rest.substr(0, colon) != "target.xml") return "E00";
        return xfer_slice(target_xml(), rest.substr(colon + 1));
    }
    if (starts_with(p, "qXfer:memory-map:read::")) {
        return xfer_slice(memory_map_xml(monitor_->regions()), p.substr(std::strlen("qXfer:memory-map:read::")));
    }
    // Must follow the two objects served above, as its prefix matches them too.
    if (starts_with(p, "qXfer:")) return "";
    // The simulator started this run for the debugger.
    if (p == "qAttached") return "0";
    // The core is shown as a single thread with number 1: the first thread query lists it, and the
    // 'l' of the second ends the list.
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qSymbol")) return "OK";
    if (starts_with(p, "qRcmd,")) return handle_monitor(p.substr(6));
    return "";
}

std::string GdbServer::handle_breakpoint(const std::string &p, bool insert)
{
    // Ztype,addr,kind[;conditions]
    if (p.size() < 3 || p[2] != ',') return error_reply();
    // In "Z0,8000100,2" the type is at index 1 and the range starts at index 3.
    const char type = p[1];
    std::string range = p.substr(3);
    const size_t semi = range.find(';');
    // Conditions are cut off, not evaluated, so the core halts at each hit.
    if (semi != std::string::npos) range.resize(semi);
    uint32_t address = 0, length = 0;
    if (!parse_range(range, address, length)) return error_reply();
    bool ok = false;
    switch (type) {
    case '0':
    case '1':
        ok = insert ? monitor_->add_breakpoint(address) : monitor_->remove_breakpoint(address);
        // The monitor is asked the same way for software ('0') and hardware ('1') breakpoints; the
        // kind is kept here for stop_reply(). Bit 0 is cleared so that 0x8000101 and 0x8000100
        // share an entry. Removing a breakpoint leaves its entry, which the next insertion at that
        // address overwrites.
        if (ok && insert) hardware_breakpoints_[address & ~1u] = type == '1';
        break;
    case '2':
    case '3':
    case '4': {
        const DebugMonitor::Access access = type == '2'   ? DebugMonitor::Access::write
                                            : type == '3' ? DebugMonitor::Access::read
                                                          : DebugMonitor::Access::any;
        // For a watchpoint the last number is the count of bytes to watch, not a breakpoint kind.
        ok = insert ? monitor_->add_watch(access, address, length) : monitor_->remove_watch(access, address, length);
        break;
    }
    default: return "";  // a kind of breakpoint this server does not have
    }
    return ok ? "OK" : error_reply();
}

// Runs what the user typed after "monitor" in GDB; it arrives as hex, "time" as "74696d65". Output
// goes out as console packets first, and the returned OK ends the command. An unknown command also
// returns OK, since the console text has already explained it.
std::string GdbServer::handle_monitor(const std::string &hex_command)
{
    std::vector<uint8_t> bytes;
    if (!parse_hex_bytes(hex_command, bytes)) return error_reply();
    std::string command(bytes.begin(), bytes.end());
    while (!command.empty() && command.back() == ' ') command.pop_back();
    while (!command.empty() && command.front() == ' ') command.erase(0, 1);
    const Board &b = monitor_->board();
    if (command == "time") {
        char line[160];
        std::snprintf(line, sizeof line, "virtual time %.9f s, cycle %llu, %llu instructions\n", b.clock().seconds(),
                      static_cast<unsigned long long>(b.clock().now()),
                      static_cast<unsigned long long>(b.instructions()));
        console(line);
        return "OK";
    }
    if (command == "reset") {
        // A new board: every model, the motor and the serial host from
        // their power-up state, the core at the reset vector.
        reset_requested_ = true;
        // Nothing is reset yet: the flag waits until the reply has been sent, and serve_clients()
        // then returns Outcome::reset.
        console("the board starts over from reset; tell GDB with: maintenance flush register-cache\n");
        return "OK";
    }
    if (command == "help" || command.empty()) {
        console("monitor time    virtual time, cycle and instructions executed so far\n"
                "monitor reset   start the run over on a board fresh from power-up, halted at the reset vector\n"
                "monitor help    this list\n");
        return "OK";
    }
    console("unknown monitor command '" + command + "'; 'monitor help' lists them\n");
    return "OK";
}

// Text for GDB's console is an 'O' followed by hex, so "hi" is sent as "O6869". It needs a
// connected client.
void GdbServer::console(const std::string &text) { client_->send("O" + hex_text(text)); }

// ---------------------------------------------------------------- registers

std::string GdbServer::read_registers() const
{
    std::string s;
    char number[24];
    // Joins the registers in slot order, the order write_registers() takes them apart in. The
    // number is printed in hexadecimal because read_register() parses it so: slot 16 is "10".
    for (size_t n = 0; n < register_slots().size(); ++n) {
        std::snprintf(number, sizeof number, "%zx", n);
        s += read_register(number);
    }
    return s;
}

std::string GdbServer::read_register(const std::string &args) const
{
    uint32_t n = 0;
    if (!parse_u32(args, n) || n >= register_slots().size()) return error_reply();
    const RegisterSlot &r = register_slots()[n];
    uint8_t bytes[8];
    if (r.is_double) {
        const uint64_t v = monitor_->double_register_bits(r.unicorn_id);
        // Registers travel in the target's byte order, lowest byte first: a 32-bit 0x08000100 is
        // sent as "00010008".
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        return hex_bytes(bytes, 8);
    }
    const uint32_t v = monitor_->core_register(r.unicorn_id);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return hex_bytes(bytes, 4);
}

std::string GdbServer::write_registers(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    size_t total = 0;
    // The whole length and all digits are checked before the first register is written, so a
    // malformed packet changes nothing.
    for (const RegisterSlot &r : register_slots()) total += r.bits / 8;
    if (!parse_hex_bytes(hex, bytes) || bytes.size() != total) return error_reply();
    size_t at = 0;
    for (size_t n = 0; n < register_slots().size(); ++n) {
        const RegisterSlot &r = register_slots()[n];
        char number[24];
        std::snprintf(number, sizeof number, "%zx=", n);
        // A byte takes two digits, so a 32-bit register at byte 8 is the 8 digits from position
        // 16. The result needs no check: number, digits and size are valid by now.
        write_register(number + hex.substr(2 * at, r.bits / 4));
        at += r.bits / 8;
    }
    return "OK";
}

std::string GdbServer::write_register(const std::string &args)
{
    const size_t eq = args.find('=');
    uint32_t n = 0;
    std::vector<uint8_t> bytes;
    if (eq == std::string::npos || !parse_u32(args.substr(0, eq), n) || n >= register_slots().size() ||
        !parse_hex_bytes(args.substr(eq + 1), bytes)) {
        return error_reply();
    }
    const RegisterSlot &r = register_slots()[n];
    // A value must have exactly the register's width; a shorter one is refused, not extended.
    if (bytes.size() != r.bits / 8) return error_reply();
    uint64_t v = 0;
    // Lowest byte first, the reverse of read_register().
    for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    if (r.is_double) {
        monitor_->set_double_register_bits(r.unicorn_id, v);
    } else {
        // Thumb state is the core's only one: the bit a PC write could
        // carry is not part of the address.
        monitor_->set_core_register(r.unicorn_id, r.unicorn_id == UC_ARM_REG_PC ? static_cast<uint32_t>(v) & ~1u
                                                                                : static_cast<uint32_t>(v));
    }
    return "OK";
}

// ---------------------------------------------------------------- memory

std::string GdbServer::read_memory(const std::string &args) const
{
    uint32_t address = 0, length = 0;
    // Each byte becomes two digits in the reply, so at most half a packet's worth can be asked
    // for.
    if (!parse_range(args, address, length) || length > RspConnection::kMaxPacket / 2) return error_reply();
    std::vector<uint8_t> bytes(length);
    if (!monitor_->read_memory(address, bytes.data(), length)) return error_reply();
    return hex_bytes(bytes.data(), length);
}

std::string GdbServer::write_memory(const std::string &args, bool binary)
{
    uint32_t address = 0, length = 0;
    std::string data;
    if (!parse_range(args, address, length, &data)) return error_reply();
    std::vector<uint8_t> bytes;
    if (binary) {
        for (size_t i = 0; i < data.size(); ++i) {
            // A '}' marks an escaped byte, sent with bit 0x20 flipped: '}' and 0x03 stand for '#'
            // (0x23), which would otherwise end the packet. A '}' as the very last byte is taken
            // as it is.
            if (data[i] == '}' && i + 1 < data.size()) {
                bytes.push_back(static_cast<uint8_t>(data[++i] ^ 0x20));
            } else {
                bytes.push_back(static_cast<uint8_t>(data[i]));
            }
        }
    } else if (!parse_hex_bytes(data, bytes)) {
        return error_reply();
    }
    // The length counts decoded bytes, so it can be compared only after unescaping. On a mismatch
    // no memory is written.
    if (bytes.size() != length) return error_reply();
    return monitor_->write_memory(address, bytes.data(), bytes.size()) ? "OK" : error_reply();
}

// ---------------------------------------------------------------- stop replies

std::string GdbServer::stop_reply(const DebugMonitor::Halt &halt) const
{
    char buf[64];
    switch (halt.kind) {
    case DebugMonitor::HaltKind::breakpoint: {
        // An address without a note counts as a software breakpoint. A client that did not
        // announce the matching feature gets the plain "T05".
        const auto it = hardware_breakpoints_.find(halt.pc);
        const bool hardware = it != hardware_breakpoints_.end() && it->second;
        if (hardware && client_hwbreak_) return "T05hwbreak:;";
        if (!hardware && client_swbreak_) return "T05swbreak:;";
        return "T05";
    }
    case DebugMonitor::HaltKind::watch: {
        const char *what = halt.watch_access == DebugMonitor::Access::write  ? "watch"
                           : halt.watch_access == DebugMonitor::Access::read ? "rwatch"
                                                                             : "awatch";
        // GDB finds its watchpoint by this address, sent in hexadecimal; the keyword repeats the
        // kind it was set with.
        std::snprintf(buf, sizeof buf, "T05%s:%x;", what, halt.watch_address);
        return buf;
    }
    // Signal 2 is SIGINT, what GDB expects after the user pressed Ctrl-C.
    case DebugMonitor::HaltKind::requested: return "T02";
    case DebugMonitor::HaltKind::step: return "T05";
    case DebugMonitor::HaltKind::ended: return end_reply(halt.result, false);
    }
    return "T05";
}

// Translates why the run ended into a signal GDB can show. An idle end is a normal exit with code
// 0, whatever `final` says. For the rest, `final` chooses between a stop, after which the client
// can still look around, and the termination itself.
std::string GdbServer::end_reply(const RunResult &result, bool final) const
{
    int signal = kSigAbrt;
    switch (result.reason) {
    case StopReason::idle: return "W00";
    case StopReason::time_limit:
    case StopReason::waiting_forever: signal = kSigXcpu; break;
    case StopReason::interrupted: signal = kSigInt; break;
    case StopReason::stop_condition: signal = kSigTrap; break;
    case StopReason::fault:
        // The kind of fault is read from the board, not from `result`, so the monitor must still
        // be bound to the board that ran.
        switch (monitor_->board().fault_kind()) {
        case FaultKind::bad_access: signal = kSigSegv; break;
        case FaultKind::unaligned_access: signal = kSigBus; break;
        case FaultKind::undefined_instruction: signal = kSigIll; break;
        case FaultKind::breakpoint_instruction: signal = kSigTrap; break;
        case FaultKind::none:
        case FaultKind::other: signal = kSigAbrt; break;
        }
        break;
    }
    // First a stop, so that the client can look at where it happened; the
    // run is over, and going on ends it with that signal.
    char buf[16];
    // A run that reached its time limit gives "T18" first (24 is 0x18) and "X18" when the client
    // tries to go on.
    std::snprintf(buf, sizeof buf, final ? "X%02x" : "T%02x", signal);
    return buf;
}

}  // namespace speedlab::debug
