#pragma once

namespace ze {

// Registers every configuration creator, log handler creator and JSON
// loader of the engine. Called once by main() and by the test main; later
// calls do nothing.
void RegisterAll();

}  // namespace ze
