// Entry point of the player.
#include "app/run_sequence.h"

int main(int argc, char** argv) {
    return run_player(argc, argv);
}
