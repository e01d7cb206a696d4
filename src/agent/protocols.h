#pragma once

namespace ze {

// Registers what this program links: the engine's services, every protocol
// and transport (each one's configuration creator and JSON builder), the
// configuration formats. The list of protocols lives here, with the program
// that chooses them, not in the engine. Called once by main() and by the
// test main; later calls do nothing.
void RegisterAll();

}  // namespace ze
