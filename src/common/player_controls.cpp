// The process-wide control record.
#include "common/player_controls.h"

player_controls controls;
