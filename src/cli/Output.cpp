#include "cli/Output.h"

#include <cstdio>
#include <iostream>

namespace {

constexpr int kBarWidth = 30; // characters of the terminal bar

std::string Clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string Seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
    return text;
}

} // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string OneLine(const std::string& text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            gap = true;
            continue;
        }
        if (gap && !out.empty() && out.back() != ' ')
            out += ' ';
        gap = false;
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

void Output::Print(const std::string& line) {
    EndBar();
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Output::EndBar() {
    if (m_barOpen) {
        std::fputc('\n', stdout);
        m_barOpen = false;
    }
}

void Output::Note(const std::string& text) {
    if (!m_json)
        Print(text);
}

void Output::Hint(const std::string& text) {
    if (!m_json)
        std::fprintf(stderr, "atualiza: %s\n", text.c_str());
}

void Output::Detected(const ::Detected& d) {
    if (m_json) {
        std::string line = "{\"event\":\"detected\",\"port\":" + JsonString(d.port) +
                           ",\"version\":" + JsonString(d.version) +
                           ",\"identity\":" + JsonString(d.identity);
        if (d.speedAsked)
            line += ",\"speed\":" + (d.speed ? std::to_string(*d.speed) : std::string("null"));
        Print(line + "}");
        return;
    }
    std::string line = d.port + ": impressora encontrada, versão " + Printable(d.version) +
                       ", identidade " + d.identity;
    if (d.speed)
        line += ", velocidade " + std::to_string(*d.speed) + " bit/s";
    Print(line);
}

void Output::Box(const UpdateMessage& message, std::optional<bool> answer) {
    if (m_json) {
        std::string line = "{\"event\":\"box\",\"port\":" + JsonString(m_port) +
                           ",\"box\":" + std::to_string(static_cast<int>(message.box)) +
                           ",\"caption\":" + JsonString(message.caption) +
                           ",\"text\":" + JsonString(OneLine(message.text));
        if (answer)
            line += std::string(",\"answer\":") + (*answer ? "\"yes\"" : "\"no\"");
        Print(line + "}");
        return;
    }
    std::string line = message.caption + ": " + OneLine(message.text);
    if (answer)
        line += *answer ? " sim" : " não";
    Print(line);
}

bool Output::Ask(const UpdateMessage& message) {
    const bool defaultNo = message.box == UpdateBox::AlreadyCurrent;
    EndBar();
    std::printf("%s: %s [%s] ", message.caption.c_str(), OneLine(message.text).c_str(),
                defaultNo ? "s/N" : "s/n");
    std::fflush(stdout);
    for (std::string answer; std::getline(std::cin, answer);) {
        if (answer == "s" || answer == "S" || answer == "sim" || answer == "y" || answer == "yes")
            return true;
        if (answer == "n" || answer == "N" || answer == "não" || answer == "nao" ||
            answer == "no" || (answer.empty() && defaultNo))
            return false;
        std::printf("responda s ou n: ");
        std::fflush(stdout);
    }
    std::printf("\n");
    return false;
}

void Output::Waiting() {
    if (!m_json)
        Print("Aguarde... (a impressora reinicia em modo de atualização)");
}

void Output::BeginProgress(std::uint32_t total) {
    m_blocksStart = std::chrono::steady_clock::now();
    m_lastTenth = -1;
    m_total = total;
    Progress(0, total);
}

void Output::Progress(std::uint32_t done, std::uint32_t total) {
    const int tenth = total == 0 ? 10 : static_cast<int>(std::uint64_t{done} * 10 / total);
    if (m_terminal) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_blocksStart).count();
        const int filled =
            total == 0 ? kBarWidth : static_cast<int>(std::uint64_t{done} * kBarWidth / total);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kBarWidth, '-');
        std::string remaining = "--:--";
        if (done > 0)
            remaining = Clock(elapsed / done * (total - done));
        std::printf("\r[%s] %u/%u blocos  %s decorrido  %s restante ", bar.c_str(), done, total,
                    Clock(elapsed).c_str(), remaining.c_str());
        std::fflush(stdout);
        m_barOpen = true;
        return;
    }
    if (tenth == m_lastTenth)
        return;
    m_lastTenth = tenth;
    if (m_json)
        Print("{\"event\":\"progress\",\"port\":" + JsonString(m_port) +
              ",\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}");
    else
        Print("progresso: " + std::to_string(tenth * 10) + "% (" + std::to_string(done) + "/" +
              std::to_string(total) + " blocos)");
}

void Output::EndProgress() {
    Progress(m_total, m_total); // the last block was accepted
    EndBar();
}

std::string ResultJson(const Result& r, const std::string& seconds) {
    return "{\"event\":\"result\",\"command\":" + JsonString(r.command) +
           ",\"port\":" + JsonString(r.port) + ",\"outcome\":" + JsonString(r.outcome) +
           ",\"exit\":" + std::to_string(r.exit) +
           ",\"version_before\":" + JsonString(r.versionBefore) +
           ",\"box\":" + (r.box >= 0 ? std::to_string(r.box) : "null") +
           ",\"error_code\":" + (r.errorCode >= 0 ? std::to_string(r.errorCode) : "null") +
           ",\"may_be_in_update_mode\":" + (r.mayBeInUpdateMode ? "true" : "false") +
           ",\"detail\":" + JsonString(r.detail) + ",\"seconds\":" + seconds + "}";
}

void Output::Result(const ::Result& r) {
    const auto seconds = Seconds(std::chrono::steady_clock::now() - m_start);
    if (m_json) {
        Print(ResultJson(r, seconds));
        return;
    }
    std::string line =
        "resultado: " + r.outcome + " (saída " + std::to_string(r.exit) + ", " + seconds + " s)";
    if (r.errorCode >= 0)
        line += ", erro [" + std::to_string(r.errorCode) + "]";
    if (r.mayBeInUpdateMode)
        line += "; a impressora pode estar em modo de atualização: desligue-a e ligue-a";
    Print(line);
}
