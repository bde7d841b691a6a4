/*
 * Plays a fixed script into a HostPort and records what comes back. The script is queued once, at
 * attach or at the first poll or wait, and the receive callback counts line feeds to time the
 * second request. The log functions later split the recorded bytes by line number.
 */
#include "scripted_host.h"

#include <algorithm>

namespace speedlab {

HostScript capture_script(double first_request_seconds)
{
    HostScript script;
    script.sends.push_back({first_request_seconds, "S"});
    return script;
}

ScriptedHost::ScriptedHost(HostScript script) : script_(std::move(script)) {}

void ScriptedHost::attach(HostPort &port, const Clock &clock)
{
    port_ = &port;
    clock_ = &clock;
    // Needs port_ and clock_, set just above.
    if (!script_.wait_for_receiver) poll(0);
    port.on_receive([this](const ReceivedByte &b) {
        received_.push_back(b);
        if (b.value != '\n') return;
        ++lines_;
        if (script_.request_second_log && !second_request_sent_ && lines_ == script_.lines_per_log) {
            // The flag is set before sending, so the request goes out at most once, timed from the
            // line feed that completed the first log.
            second_request_sent_ = true;
            port_->send(clock_->seconds_at(b.cycle), 'S');
        }
    });
}

void ScriptedHost::poll(Cycle now)
{
    if (sends_queued_) return;
    sends_queued_ = true;
    const double from = clock_->seconds_at(now);
    for (const HostScript::Send &send : script_.sends) {
        const double at = script_.wait_for_receiver ? std::max(send.at_seconds, from) : send.at_seconds;
        for (char c : send.bytes) port_->send(at, static_cast<uint8_t>(c));
    }
}

bool ScriptedHost::wait_for_input(Cycle now)
{
    // A board that waits on a UART it never made ready still gets the script.
    if (sends_queued_) return false;
    poll(now);
    // True only if this call queued something; a second wait returns false, since the script has
    // nothing more to give.
    return !script_.sends.empty();
}

std::string ScriptedHost::received_text() const
{
    std::string text;
    for (const ReceivedByte &b : received_) text += static_cast<char>(b.value);
    return text;
}

std::string ScriptedHost::log(unsigned n) const { return nth_log(received_text(), n, script_.lines_per_log); }

std::string nth_log(const std::string &received, unsigned n, unsigned lines_per_log)
{
    std::string text;
    unsigned line = 0;
    for (char c : received) {
        const unsigned log_of_byte = std::min(line / lines_per_log, 2u);
        if (log_of_byte == n) text += c;
        if (c == '\n') ++line;
    }
    return text;
}

}  // namespace speedlab
