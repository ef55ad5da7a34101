#include "EngineFixture.h"

#include <cstdlib>
#include <fstream>

namespace tarsel::testing {

bool CreateDatabase(const std::string& path, int pageSize) {
    const std::string script = path + ".sql";
    {
        std::ofstream sql(script);
        sql << "create database '" << path << "' user 'SYSDBA' password 'unused' page_size "
            << pageSize << ";\n"
            << "create table parts (id integer not null primary key, name varchar(80));\n"
            << "create index parts_name on parts (name);\n"
            << "insert into parts values (1, 'gear');\n"
            << "insert into parts values (2, 'wheel');\n"
            << "commit;\n";
    }
    const std::string command = "isql-fb -q -i '" + script + "' > '" + script + ".log' 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string RunJob(TIBControlService& service) {
    std::string output;
    service.Attach();
    try {
        service.ServiceStart();
        while (service.ServiceRunning())
            output += service.ReadOutput();
        output += service.ReadOutput();
    } catch (...) {
        if (service.Active())
            service.Detach();
        throw;
    }
    service.Detach();
    return output;
}

} // namespace tarsel::testing
