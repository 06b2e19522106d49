#include "app/application.h"

int main() { return korvela::app::Run(); }
