#include "app.hpp"

int main(int argc, char** argv) { return orvel::runApp(argc, argv); }
