#include "app/gtk/application.h"

int main() { return korvela::app::Run(); }
