// What terminals send for keys that are none of the player's: function keys, arrows and the
// editing keys in their SS3 and CSI forms with Shift, Alt and Ctrl, Alt with a player key, and
// the reports a terminal sends unasked. The keyboard's unit test and the pseudo-terminal test
// both go through this one table.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct key_sequence {
    std::string name;
    std::string bytes;
};

inline std::vector<key_sequence> terminal_key_sequences() {
    const std::string esc = "\x1b";
    std::vector<key_sequence> table;
    auto add = [&](const std::string& name, const std::string& bytes) {
        table.push_back({name, bytes});
    };
    // xterm's modifier parameters.
    const std::pair<const char*, const char*> modifiers[] = {
        {"Shift", "2"}, {"Alt", "3"}, {"Ctrl", "5"}};
    // F1-F4: SS3 plainly (xterm), CSI with a modifier, SS3 with one (older xterm and konsole),
    // the VT220 form (rxvt, PuTTY) and the Linux console's.
    const char* f1_to_f4 = "PQRS";
    for (int i = 0; i < 4; i++) {
        std::string name = "F" + std::to_string(i + 1);
        std::string final_byte(1, f1_to_f4[i]);
        add(name, esc + "O" + final_byte);
        for (const auto& [modifier, parameter] : modifiers) {
            add(std::string(modifier) + "-" + name, esc + "[1;" + parameter + final_byte);
        }
        add("Shift-" + name + " as SS3", esc + "O2" + final_byte);
        add(name + " as VT220", esc + "[1" + std::to_string(i + 1) + "~");
    }
    for (char key = 'A'; key <= 'E'; key++) {
        add(std::string("Linux console F") + std::to_string(key - 'A' + 1),
            esc + "[[" + std::string(1, key));
    }
    // F5-F12 and the editing keys: CSI number "~", with a modifier after a ";".
    const std::pair<const char*, const char*> tilde_keys[] = {
        {"F5", "15"},    {"F6", "17"},    {"F7", "18"},       {"F8", "19"},
        {"F9", "20"},    {"F10", "21"},   {"F11", "23"},      {"F12", "24"},
        {"Insert", "2"}, {"Delete", "3"}, {"PgUp", "5"},      {"PgDn", "6"},
        {"Home", "1"},   {"End", "4"},    {"rxvt Home", "7"}, {"rxvt End", "8"}};
    for (const auto& [key, number] : tilde_keys) {
        add(key, esc + "[" + number + "~");
        for (const auto& [modifier, parameter] : modifiers) {
            add(std::string(modifier) + "-" + key, esc + "[" + number + ";" + parameter + "~");
        }
    }
    // rxvt's own modifier marks: "$" for Shift, "^" for Ctrl, "@" for both.
    add("rxvt Shift-F1", esc + "[23$");
    add("rxvt Ctrl-F2", esc + "[12^");
    add("rxvt Ctrl-Shift-F12", esc + "[24@");
    add("rxvt Shift-Home", esc + "[7$");
    add("rxvt Shift-Up", esc + "[a");
    add("rxvt Ctrl-Left", esc + "Od");
    // Arrows, Home and End: CSI, SS3 (application cursor mode) and with modifiers.
    const std::pair<const char*, char> cursor_keys[] = {
        {"Up", 'A'}, {"Down", 'B'}, {"Right", 'C'}, {"Left", 'D'}, {"Home", 'H'}, {"End", 'F'}};
    for (const auto& [key, final_byte] : cursor_keys) {
        add(key, esc + "[" + final_byte);
        add(std::string(key) + " in cursor mode", esc + "O" + final_byte);
        for (const auto& [modifier, parameter] : modifiers) {
            add(std::string(modifier) + "-" + key, esc + "[1;" + parameter + final_byte);
        }
    }
    add("Shift-Tab", esc + "[Z");
    // Alt with a player key, and with a key that sends a sequence itself (rxvt).
    for (const char* key : {"p", "P", "q", "Q", "+", "-", "=", "_"}) {
        add(std::string("Alt-") + key, esc + key);
    }
    add("Alt-Up, ESC ESC", esc + esc + "[A");
    add("Alt-F2, ESC ESC", esc + esc + "OQ");
    // The keypad in application mode: "+", "-", "0" and "1".
    for (char key : {'k', 'm', 'p', 'q'}) {
        add(std::string("keypad SS3 ") + key, esc + "O" + key);
    }
    // Reports: bracketed paste's marks, focus, SGR mouse, a kitty-protocol Alt-p.
    add("paste start", esc + "[200~");
    add("paste end", esc + "[201~");
    add("focus in", esc + "[I");
    add("focus out", esc + "[O");
    add("CSI ending in M", esc + "[M");
    add("SGR mouse press", esc + "[<0;81;80M");
    add("SGR mouse release", esc + "[<0;81;80m");
    add("kitty Alt-p", esc + "[112;3u");
    return table;
}

} // namespace e2e
