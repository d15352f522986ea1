/*
 * Defines the shared record, which starts running, unpaused, at gain 1.0.
 */
#include "common/player_controls.h"

player_controls controls;
