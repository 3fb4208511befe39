#include "plugins/update/recover.hpp"

namespace vorn::plugins::update {

// Nothing writes update transactions yet, so none can be left unfinished.
void recover_unterminated_updates(PluginStore&) {}

}  // namespace vorn::plugins::update
