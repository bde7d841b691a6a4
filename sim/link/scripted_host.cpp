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
    for (const HostScript::Send &send : script_.sends) {
        for (char c : send.bytes) port.send(send.at_seconds, static_cast<uint8_t>(c));
    }
    port.on_receive([this, &port, &clock](const ReceivedByte &b) {
        received_.push_back(b);
        if (b.value != '\n') return;
        ++lines_;
        if (script_.request_second_log && !second_request_sent_ && lines_ == script_.lines_per_log) {
            second_request_sent_ = true;
            port.send(clock.seconds_at(b.cycle), 'S');
        }
    });
}

std::string ScriptedHost::received_text() const
{
    std::string text;
    for (const ReceivedByte &b : received_) text += static_cast<char>(b.value);
    return text;
}

std::string ScriptedHost::log(unsigned n) const
{
    std::string text;
    unsigned line = 0;
    for (const ReceivedByte &b : received_) {
        const unsigned log_of_byte = std::min(line / script_.lines_per_log, 2u);
        if (log_of_byte == n) text += static_cast<char>(b.value);
        if (b.value == '\n') ++line;
    }
    return text;
}

}  // namespace speedlab
