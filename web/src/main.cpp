// The panel's entry: the module starts the front end as soon as it is loaded.
#include "web/src/ui/ui.hpp"

int main() {
  web::ui::start();
  return 0;
}
