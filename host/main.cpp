#include "app_delegate.h"

int main(int argc, char** argv) {
    applicationMain(argc, argv);
    return 0;
}
