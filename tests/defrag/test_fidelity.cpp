// A run must give back the same database, only smaller: the same metadata, data, settings, owner
// and state. Each case makes a real database, runs the whole run on it with the embedded engine
// and compares what the engine reports before and after.

#include "DefragTestSupport.h"
#include "defrag/Globals.h"
#include "defrag/Run.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"
#include "support/InstalledFirebird.h"
#include "support/ShellOutput.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tarsel {
namespace {

using namespace test;

std::string Describe(const DatabaseFacts& f) {
    std::ostringstream text;
    text << "owner " << f.owner << ", page size " << f.pageSize << ", ODS " << f.odsMajor << "."
         << f.odsMinor << ", dialect " << f.dialect << ", sweep interval " << f.sweepInterval
         << ", page buffers " << f.pageBuffers << ", forced writes " << f.forcedWrites
         << ", read-only " << f.readOnly << ", reserve space " << f.reserveSpace
         << ", shutdown mode " << f.shutdownMode << ", backup state " << f.backupState
         << ", active indexes " << f.activeIndexes;
    return text.str();
}

// What the engine tells of a database: its metadata extract, a dump of its data and sequence
// values (blobs as hashes: their ids change with every restore), and its header settings.
struct Snapshot {
    std::string metadata;
    std::string data;
    std::string facts;
    std::string systemComments; // which the extract leaves out
};

// The comments on the engine's own objects, as text (a blob's id changes with every restore).
constexpr char kSystemCommentsDump[] = R"(set list on;
select 'character set', rdb$character_set_name, cast(rdb$description as varchar(8000))
  from rdb$character_sets where rdb$description is not null order by 2;
select 'collation', rdb$collation_name, cast(rdb$description as varchar(8000))
  from rdb$collations where rdb$description is not null and rdb$system_flag = 1 order by 2;
select 'domain', rdb$field_name, cast(rdb$description as varchar(8000))
  from rdb$fields where rdb$description is not null and rdb$system_flag = 1 order by 2;
select 'role', rdb$role_name, cast(rdb$description as varchar(8000))
  from rdb$roles where rdb$description is not null order by 2;
select 'sequence', rdb$generator_name, cast(rdb$description as varchar(8000))
  from rdb$generators where rdb$description is not null and rdb$system_flag = 1 order by 2;
select 'exception', rdb$exception_name, cast(rdb$description as varchar(8000))
  from rdb$exceptions where rdb$description is not null and rdb$system_flag = 1 order by 2;
select 'filter', rdb$function_name, cast(rdb$description as varchar(8000))
  from rdb$filters where rdb$description is not null and rdb$system_flag = 1 order by 2;
select 'package', rdb$package_name, cast(rdb$description as varchar(8000))
  from rdb$packages where rdb$description is not null and rdb$system_flag = 1 order by 2;
select 'function', rdb$package_name, rdb$function_name,
  cast(rdb$description as varchar(8000)) from rdb$functions
  where rdb$description is not null and rdb$system_flag = 1 order by 2, 3;
select 'procedure', rdb$package_name, rdb$procedure_name,
  cast(rdb$description as varchar(8000)) from rdb$procedures
  where rdb$description is not null and rdb$system_flag = 1 order by 2, 3;
select 'function parameter', rdb$package_name, rdb$function_name, rdb$argument_name,
  cast(rdb$description as varchar(8000)) from rdb$function_arguments
  where rdb$description is not null and rdb$system_flag = 1 order by 2, 3, 4;
select 'procedure parameter', rdb$package_name, rdb$procedure_name, rdb$parameter_name,
  cast(rdb$description as varchar(8000)) from rdb$procedure_parameters
  where rdb$description is not null and rdb$system_flag = 1 order by 2, 3, 4;
)";

Snapshot Take(const std::string& database, const std::string& dumpScript) {
    Snapshot snapshot;
    int status = 0;
    snapshot.metadata = ShellOutput("isql-fb -x -u SYSDBA -p x '" + database + "'", status);
    EXPECT_EQ(status, 0) << snapshot.metadata;
    const IsqlResult dump = RunIsql(database, dumpScript);
    EXPECT_EQ(dump.status, 0) << dump.output;
    snapshot.data = dump.output;
    snapshot.facts = Describe(InspectDatabase(LoadClientLibrary(), database));
    const IsqlResult comments = RunIsql(database, kSystemCommentsDump);
    EXPECT_EQ(comments.status, 0) << comments.output;
    snapshot.systemComments = comments.output;
    return snapshot;
}

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Domains with checks and defaults, sequences, an exception, a procedure, a function, a trigger,
// a view, a computed column, descending, expression, unique and inactive indexes, a cascading
// foreign key, a role and grants, comments, UTF8 and WIN1250 text, text and binary blobs.
std::string RichDatabase(const std::string& path) {
    return "create database '" + path + R"(' user 'JAN' password 'x' page_size 16384
  default character set UTF8;
create domain d_amount as numeric(12,2) default 0 check (value >= 0);
create domain d_code as varchar(10) character set win1250 default 'brak' not null;
create sequence seq_orders;
alter sequence seq_orders restart with 41;
create sequence seq_unused;
create exception e_too_big 'Kwota za duża: zażółć gęślą jaźń';
create table customers (
  id integer not null primary key,
  code d_code,
  name varchar(60) character set win1250 collate pxw_plk,
  note_utf varchar(80),
  created date default current_date,
  constraint uq_customers_code unique (code));
create table orders (
  id integer not null primary key,
  customer_id integer not null references customers (id) on delete cascade on update cascade,
  amount d_amount,
  vat computed by (amount * 23 / 100),
  memo blob sub_type text character set utf8,
  picture blob sub_type binary);
create descending index ix_orders_amount_desc on orders (amount);
create index ix_customers_upper_name on customers computed by (upper(name));
create index ix_orders_customer_amount on orders (customer_id, amount);
alter index ix_orders_customer_amount inactive;
create view big_orders (id, customer, amount) as
  select o.id, c.name, o.amount from orders o join customers c on c.id = o.customer_id
  where o.amount > 100;
set term ^;
create trigger orders_bi for orders active before insert position 0 as
begin
  if (new.id is null) then new.id = next value for seq_orders;
  if (new.amount > 1000000) then exception e_too_big;
end^
create procedure customer_total (customer_id integer) returns (total numeric(18,2)) as
begin
  select coalesce(sum(amount), 0) from orders where customer_id = :customer_id into :total;
  suspend;
end^
create function net_of (gross numeric(12,2)) returns numeric(12,2) as
begin
  return gross * 100 / 123;
end^
set term ;^
create role clerk;
grant select on customers to role clerk;
grant select, insert on orders to user ANNA;
grant clerk to user ANNA;
grant execute on procedure customer_total to role clerk;
comment on table customers is 'Klienci: zażółć gęślą jaźń';
comment on column orders.amount is 'Kwota brutto';
insert into customers (id, code, name, note_utf) values (1, 'ŁÓDŹ', 'Łukasz Żółć', 'gęś, jaźń');
insert into customers (id, code, name, note_utf) values (2, 'KRK', 'Ścibor Ćwik', 'zażółć');
insert into customers (id, code, name, created) values (3, 'WAW', 'Anna', '2020-02-29');
insert into orders (customer_id, amount, memo, picture)
  values (1, 150.25, 'Długi opis zamówienia: źdźbło', x'00FF10A0');
insert into orders (customer_id, amount, picture) values (2, 99.99, x'DEADBEEF');
insert into orders (customer_id, amount, memo) values (3, 1234.5, 'ąęćłńóśźż ĄĘĆŁŃÓŚŹŻ');
delete from customers where id = 2;
commit;
)";
}
constexpr char kRichDump[] = R"(select * from customers order by id;
select id, customer_id, amount, vat, hash(memo), hash(picture), octet_length(picture)
  from orders order by id;
select * from big_orders order by id;
select gen_id(seq_orders, 0), gen_id(seq_unused, 0) from rdb$database;
select * from customer_total(1);
)";

// Dialect 1: NUMERIC(15,2) is a double, DATE holds the time, no BIGINT anywhere.
std::string DialectOneDatabase(const std::string& path) {
    return "set sql dialect 1;\ncreate database '" + path + R"(' user 'JAN' password 'x';
create generator g_invoice;
set generator g_invoice to 1200;
create table invoice (num integer not null primary key, issued date, total numeric(15,2),
  buyer varchar(40));
create index ix_invoice_issued on invoice (issued);
insert into invoice values (1, '1999-12-31 23:59:59', 1234.56, 'Kowalski');
insert into invoice values (2, '2000-01-01 00:00:01', 0.01, 'Nowak');
commit;
)";
}
constexpr char kDialectOneDump[] = R"(set sql dialect 1;
select * from invoice order by num;
select gen_id(g_invoice, 0) from rdb$database;
)";

std::string SmallDatabaseOwnedBy(const std::string& path, const std::string& owner) {
    return "create database '" + path + "' user " + owner + R"( password 'x';
create table parts (id integer not null primary key, name varchar(80));
create index parts_name on parts (name);
insert into parts values (1, 'gear');
insert into parts values (2, 'wheel');
commit;
)";
}
std::string SmallDatabase(const std::string& path) {
    return SmallDatabaseOwnedBy(path, "'SYSDBA'");
}
constexpr char kSmallDump[] = "select * from parts order by id;\n";

// An owner created under a quoted name keeps its case: the engine stores "Jan", not JAN.
std::string QuotedOwnerDatabase(const std::string& path) {
    return SmallDatabaseOwnedBy(path, "\"Jan\"");
}

// LINGER keeps a database open in the engine after its last detach; it is a setting of the
// database and must come back with it.
std::string LingerDatabase(const std::string& path) {
    return SmallDatabase(path) + "alter database set linger to 5;\ncommit;\n";
}
constexpr char kLingerDump[] = "select * from parts order by id;\n"
                               "select rdb$linger from rdb$database;\n";

// An administrator may comment on the engine's own objects, and a physical backup may keep its
// difference file on another disk: the restore carries neither. The engine's comment on one of
// its sequences is removed, another's changed.
std::string CommentedDatabaseWithDifferenceFile(const std::string& path) {
    return RichDatabase(path) + R"(comment on character set utf8 is 'Zestaw: zażółć ''gęślą''';
comment on character set win1250 is 'Polski';
comment on collation pxw_plk is 'Sortowanie';
comment on domain rdb$description is 'Opis';
comment on role rdb$admin is 'Administratorzy';
comment on sequence rdb$security_class is 'Klasy';
comment on sequence rdb$procedures is null;
comment on sequence rdb$functions is 'Funkcje';
alter database add difference file ')" +
           path + R"(.elsewhere/baza.delta';
commit;
)";
}

// Dialect 1 takes no quoted name in a metadata statement.
std::string DialectOneDatabaseWithComment(const std::string& path) {
    return DialectOneDatabase(path) + "comment on character set win1250 is 'Polski';\ncommit;\n";
}

// The employee database of Firebird's examples, as Debian ships its script: the one of the
// engine's own series (Firebird 4 refuses 3.0's, whose procedures suspend without returning).
std::string EmployeeScript() {
    return "/usr/share/doc/firebird" + Installed().series + "-common-doc/examples/employee.sql.gz";
}

std::string EmployeeDatabase(const std::string& path) {
    int status = 0;
    std::string script = ShellOutput("zcat " + EmployeeScript(), status);
    const std::string create = "create database 'employee.fdb';";
    const std::size_t at = script.find(create);
    if (status != 0 || at == std::string::npos)
        return "this script can't be made: " + script.substr(0, 200);
    return script.replace(at, create.size(),
                          "create database '" + path + "' user 'SYSDBA' password 'x';");
}
// Every row of every table and view, blobs as hashes, and both generators. The array columns are
// empty in Debian's script (it can't fill them).
constexpr char kEmployeeDump[] = R"(select * from country order by country;
select job_code, job_grade, job_country, job_title, min_salary, max_salary, hash(job_requirement),
  language_req is null from job order by 1, 2, 3;
select * from department order by dept_no;
select * from employee order by emp_no;
select proj_id, proj_name, hash(proj_desc), team_leader, product from project order by proj_id;
select * from employee_project order by emp_no, proj_id;
select fiscal_year, proj_id, dept_no, projected_budget, quart_head_cnt is null
  from proj_dept_budget order by 1, 2, 3;
select * from salary_history order by emp_no, change_date, updater_id;
select * from customer order by cust_no;
select * from sales order by po_number;
select * from phone_list order by emp_no;
select gen_id(emp_no_gen, 0), gen_id(cust_no_gen, 0) from rdb$database;
)";

// What Firebird 4 adds, in the script that the check through a Firebird 4 server from Firebird
// 3's client makes its database with too.
std::string Firebird4Database(const std::string& path) {
    return "create database '" + path + "' user 'JAN' password 'x' default character set UTF8;\n" +
           TestScript("firebird4_additions.sql");
}

// Firebird 4's own package, its routines and their parameters take comments too; a restore
// carries none of them.
std::string Firebird4DatabaseWithSystemComments(const std::string& path) {
    return Firebird4Database(path) + R"(
comment on package rdb$time_zone_util is 'Strefy czasowe';
comment on function rdb$time_zone_util.database_version is 'Wersja bazy stref';
comment on procedure rdb$time_zone_util.transitions is 'Zmiany czasu: ''lato''';
comment on procedure parameter rdb$time_zone_util.transitions.rdb$time_zone_name is 'Strefa';
comment on procedure parameter rdb$time_zone_util.transitions.rdb$effective_offset is 'Przesunięcie';
commit;
)";
}

struct FidelityCase {
    const char* name;
    std::string (*script)(const std::string& path);
    const char* dump;
    std::vector<const char*> gfix; // settings made with gfix after the database was made, in order
    const char* owner;
};

const FidelityCase kCases[] = {
    {"rich database of another user",
     RichDatabase,
     kRichDump,
     {"-buffers 3000", "-housekeeping 5000", "-write async", "-use full"},
     "JAN"},
    {"dialect 1", DialectOneDatabase, kDialectOneDump, {"-housekeeping 0"}, "JAN"},
    {"comments on the engine's objects, a difference file elsewhere",
     CommentedDatabaseWithDifferenceFile,
     kRichDump,
     {},
     "JAN"},
    {"dialect 1, a comment on the engine's objects",
     DialectOneDatabaseWithComment,
     kDialectOneDump,
     {"-mode read_only"},
     "JAN"},
    {"read-only", SmallDatabase, kSmallDump, {"-mode read_only"}, "SYSDBA"},
    // A page cache of 2^16 pages or more, as a big server has it.
    {"a page cache of 65536 pages", SmallDatabase, kSmallDump, {"-buffers 65536"}, "SYSDBA"},
    {"single-user shutdown", SmallDatabase, kSmallDump, {"-shut single -force 0"}, "SYSDBA"},
    {"multi-user shutdown", RichDatabase, kRichDump, {"-shut multi -force 0"}, "JAN"},
    {"owner with a case-sensitive name", QuotedOwnerDatabase, kSmallDump, {}, "Jan"},
    {"LINGER", LingerDatabase, kLingerDump, {}, "SYSDBA"},
    // The run lets go of its watch before the backup here, so the backup's attachment is the
    // engine's first.
    {"LINGER in single-user shutdown",
     LingerDatabase,
     kLingerDump,
     {"-shut single -force 0"},
     "SYSDBA"},
};

void ExpectTheSameOnlySmaller(const FidelityCase& c) {
    SCOPED_TRACE(c.name);
    TempFolder folder, temporary;
    const std::string database = folder / "baza.fdb";
    const IsqlResult made = RunIsql("", c.script(database));
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* setting : c.gfix) {
        int status = 0;
        const std::string said = ShellOutput(
            "gfix -user SYSDBA " + std::string(setting) + " '" + database + "'", status);
        ASSERT_EQ(status, 0) << setting << ": " << said;
    }
    const Snapshot before = Take(database, c.dump);
    ASSERT_NE(before.facts.find(std::string("owner ") + c.owner + ","), std::string::npos)
        << before.facts;
    const ino_t inodeBefore = InodeOf(database);

    const RunOutcome outcome = WholeRun(database, temporary.path()).Run();
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_NE(InodeOf(database), inodeBefore) << "the restored file did not take its place";

    const Snapshot after = Take(database, c.dump);
    EXPECT_EQ(after.facts, before.facts);
    EXPECT_EQ(after.metadata, before.metadata);
    EXPECT_EQ(after.data, before.data);
    EXPECT_EQ(after.systemComments, before.systemComments);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

TEST(Fidelity, TheDatabaseComesBackTheSameOnlySmaller) {
    for (const FidelityCase& c : kCases)
        ExpectTheSameOnlySmaller(c);
}

// A database nobody here wrote: its metadata (grants included), every row, both generators and
// its settings come back unchanged.
TEST(Fidelity, TheEmployeeDatabaseOfTheExamplesComesBackTheSame) {
    if (!Exists(EmployeeScript()))
        GTEST_SKIP() << EmployeeScript() << " is missing (firebird" << Installed().series
                     << "-examples)";
    ExpectTheSameOnlySmaller({"employee", EmployeeDatabase, kEmployeeDump, {}, "SYSDBA"});
}

// Publications, time zones, the new numeric types and SQL SECURITY are Firebird 4's; a database
// that holds them comes back with them, also when it is shut down for the run, and so do the
// comments on Firebird 4's own package (also when the database is read-only).
TEST(Fidelity, WhatFirebird4AddsComesBackTheSame) {
    if (Installed().major < 4)
        GTEST_SKIP() << "Firebird " << Installed().series << " has none of it";
    const std::string dump = TestScript("firebird4_additions_dump.sql");
    const FidelityCase cases[] = {
        {"Firebird 4's additions", Firebird4Database, dump.c_str(), {}, "JAN"},
        {"Firebird 4's additions, shut down",
         Firebird4Database,
         dump.c_str(),
         {"-shut multi -force 0"},
         "JAN"},
        {"comments on Firebird 4's own package, its routines and parameters",
         Firebird4DatabaseWithSystemComments,
         dump.c_str(),
         {"-mode read_only"},
         "JAN"},
    };
    for (const FidelityCase& c : cases)
        ExpectTheSameOnlySmaller(c);
}

// The header's attributes line as the engine's statistics tool reports it.
std::string HeaderAttributes(const std::string& database) {
    int status = 0;
    const std::string report = ShellOutput("fbstat -h '" + database + "'", status);
    const auto at = report.find("\tAttributes");
    EXPECT_EQ(status, 0) << report;
    return at == std::string::npos ? report : report.substr(at, report.find('\n', at) - at);
}

// Firebird 4 keeps a replica's mode in the header: a replica stays one, in the same mode.
TEST(Fidelity, AReplicaStaysAReplicaOfTheSameMode) {
    if (Installed().major < 4)
        GTEST_SKIP() << "Firebird " << Installed().series << " has no replica mode";
    for (const char* mode : {"read_only", "read_write"}) {
        SCOPED_TRACE(mode);
        TempFolder folder, temporary;
        const std::string database = folder / "baza.fdb";
        const IsqlResult made = RunIsql("", SmallDatabase(database));
        ASSERT_EQ(made.status, 0) << made.output;
        int status = 0;
        const std::string said = ShellOutput(
            "gfix -user SYSDBA -replica " + std::string(mode) + " '" + database + "'", status);
        ASSERT_EQ(status, 0) << said;
        const std::string before = HeaderAttributes(database);
        ASSERT_NE(before.find("replica"), std::string::npos) << before;
        const ino_t inodeBefore = InodeOf(database);

        const RunOutcome outcome = WholeRun(database, temporary.path()).Run();
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
        EXPECT_NE(InodeOf(database), inodeBefore) << "the restored file did not take its place";
        EXPECT_EQ(HeaderAttributes(database), before);
    }
}

} // namespace
} // namespace tarsel
