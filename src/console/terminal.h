// The terminal while the player runs: the banner and the raw key mode.
#pragma once

// The banner text, four lines and an empty one.
extern const char banner_text[];

// Writes the banner and flushes standard output.
void print_banner();

// Saves the settings of standard input and switches it to non-canonical input without echo.
void enable_raw_mode();

// While standard input is a terminal in the key mode and the player's process group is in the
// foreground, switches echo and line mode off again when something else turned them on: the
// shell puts its own settings back while a job is stopped (Ctrl-Z) and not the job's when it
// resumes. Returns whether the mode is kept, that is whether to look again soon; false once
// restore_terminal ran or when standard input is no terminal.
bool keep_raw_mode();

// Puts the saved settings of standard input back; the mode is not kept from then on.
void restore_terminal();
