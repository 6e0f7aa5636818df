/*
 * Reads the framework's client arguments first, then this config's own arguments through Read.
 */
#include "snapbackup/MongoDbClientConfig.h"

namespace MongoDbKax {

CZuError MongoDbClientConfig::parseArguments(const CProgramArguments& args) {
    if (CZuError err = CClientConfig::parseArguments(args)) return err.Push(FXLOC);
    CZuError err = Read(args, *this);
    return err.Push(FXLOC);
}

} // namespace MongoDbKax
