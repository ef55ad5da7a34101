#include "app/Startup.h"

int main(int argc, char** argv) {
    return tarsel::Tarsel(argc, argv);
}
