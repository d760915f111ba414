// Keeps the library target valid while its units are being added.
namespace quillo {}
