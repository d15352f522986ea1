// Everything the end-to-end programs share: the player process, audio checks, the loopback HTTP
// server, paced sources, fixtures, helper processes and what a program shares among its tests.
#pragma once

#include "audio_checks.h"
#include "fixtures.h"
#include "http_server.h"
#include "paced_source.h"
#include "player_process.h"
#include "process_spawn.h"
#include "program_shared.h"
