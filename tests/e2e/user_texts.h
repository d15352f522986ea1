// Every text of the player's that the tests compare, byte for byte: the fixed lines of standard
// output and the failure messages of standard error. A test names the text from here, never
// writes it out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e::texts {

// Standard output.
inline const std::string banner =
    "====================================\n"
    "          VELTRAMONDE\n"
    "====================================\n"
    "[P] Play/Pause   [+] Aumentar volume   [-] Diminuir volume   [Q] Sair\n"
    "\n";
inline const std::string banner_first_line = banner.substr(0, banner.find('\n') + 1);
inline const std::string closing = "\nPlayer encerrado.\n";
inline const std::string paused_line = "\nPlayer: PAUSADO\n";
inline const std::string playing_line = "\nPlayer: TOCANDO\n";

// `text` as a terminal shows it: every line feed comes out as a carriage return and a line feed.
inline std::string terminal_form(std::string_view text) {
    std::string shown;
    for (char c : text) {
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return shown;
}

// The volume bar with `cells` of its 20 cells filled and the number `shown`.
inline std::string volume_bar(int cells, const std::string& shown) {
    return "\rVolume: [" + std::string(static_cast<size_t>(cells), '#') +
           std::string(static_cast<size_t>(20 - cells), ' ') + "] " + shown + "  ";
}

// Directory mode: the station list's header, the question after it and the chosen station.
inline std::string list_header(int count) {
    return "=== Lista de rádios (" + std::to_string(count) + ") ===\n";
}
inline std::string choice_prompt(int count) {
    return "\nEscolha o número da rádio [0-" + std::to_string(count - 1) + "]: ";
}
inline std::string now_playing(const std::string& name) {
    return "Tocando: " + name + "\n";
}

// Standard error: the failure messages, each a line. Where the player puts a text in (the
// program's name, a library's reason, a file's name) the message has "%s", and the function
// below it fills that in.
inline const std::string usage_message = "Uso: %s <URL da rádio> ou -a\n";
inline const std::string open_failed = "Erro ao abrir stream\n";
inline const std::string certificate_refused_message = "Certificado TLS recusado: %s\n";
inline const std::string no_stream_info = "Erro ao obter info do stream\n";
inline const std::string no_audio = "Stream de áudio não encontrado\n";
inline const std::string no_decoder = "Decoder não encontrado\n";
inline const std::string codec_context_failed = "Falha ao alocar contexto do codec\n";
inline const std::string frame_failed = "Falha ao alocar frame\n";
inline const std::string buffer_failed = "Falha ao alocar buffer\n";
inline const std::string parameters_failed = "Erro ao copiar parâmetros\n";
inline const std::string codec_open_failed = "Erro ao abrir codec\n";
inline const std::string invalid_channels = "Número de canais inválido\n";
inline const std::string sdl_init_message = "SDL_Init falhou: %s\n";
inline const std::string device_open_message = "SDL_OpenAudioDevice falhou: %s\n";
inline const std::string file_open_message = "Erro ao abrir arquivo %s\n";
inline const std::string no_server_url = "Sem servidor_url no config.txt\n";
inline const std::string json_fetch_message = "Erro ao buscar JSON: %s\n";
inline const std::string invalid_json = "JSON inválido\n";
inline const std::string invalid_input = "Entrada inválida\n";
inline const std::string keyboard_failed = "Erro ao iniciar a leitura do teclado\n";

// The documented failure messages: the README's table of failures and the manual page's
// DIAGNOSTICS list each of them.
inline const std::vector<std::string> failure_messages = {
    usage_message,
    open_failed,
    certificate_refused_message,
    no_stream_info,
    no_audio,
    no_decoder,
    codec_context_failed,
    frame_failed,
    buffer_failed,
    parameters_failed,
    codec_open_failed,
    invalid_channels,
    sdl_init_message,
    device_open_message,
    file_open_message,
    no_server_url,
    json_fetch_message,
    invalid_json,
    invalid_input,
    keyboard_failed,
};

// `line` without its line end, as a page that lists it shows it.
inline std::string without_line_end(const std::string& line) {
    return line.substr(0, line.size() - 1);
}
// `message` up to its "%s": what the player prints before the text it puts in.
inline std::string fixed_start(const std::string& message) {
    return message.substr(0, message.find("%s"));
}
// `message` with `text` in place of its "%s".
inline std::string filled(const std::string& message, std::string_view text) {
    std::string line = message;
    return line.replace(line.find("%s"), 2, text);
}
inline std::string usage(std::string_view program) {
    return filled(usage_message, program);
}
inline std::string certificate_refused(std::string_view reason) {
    return filled(certificate_refused_message, reason);
}
inline std::string sdl_init_failed(std::string_view reason) {
    return filled(sdl_init_message, reason);
}
inline std::string file_open_failed(std::string_view name) {
    return filled(file_open_message, name);
}
inline std::string json_fetch_failed(std::string_view reason) {
    return filled(json_fetch_message, reason);
}

} // namespace e2e::texts
