-- What Firebird 4 adds, after the CREATE DATABASE that each test writes itself: the replication
-- publication and the tables in it, values in named time zones and offsets (one in this script's
-- session zone), the new numeric types, and SQL SECURITY on the database, tables, procedures,
-- functions, triggers and packages.
alter database set default sql security definer;
create table published (id integer not null primary key, name varchar(20)) enable publication;
create table included (id integer not null primary key);
create table excluded (id integer not null primary key);
alter database include table included to publication;
alter database enable publication;
create table events (
  id integer not null primary key,
  happened timestamp with time zone,
  daily time with time zone,
  local_time computed by (cast(happened as timestamp)),
  amount decfloat(34),
  small_amount decfloat(16),
  big int128,
  wide numeric(38,4));
create table definer_owned (id integer) sql security definer;
create table invoker_owned (id integer) sql security invoker;
set term ^;
create procedure as_definer returns (n integer) sql security definer as
begin
  select count(*) from events into :n;
  suspend;
end^
create function as_invoker returns integer sql security invoker as
begin
  return 2;
end^
create trigger definer_owned_bi for definer_owned active before insert position 0
  sql security definer as
begin
  new.id = coalesce(new.id, 0);
end^
create package counters sql security invoker as
begin
  function events_count returns integer;
end^
create package body counters as
begin
  function events_count returns integer as
  begin
    return (select count(*) from events);
  end
end^
set term ;^
set time zone 'America/Sao_Paulo';
insert into events values (1, timestamp '2021-03-28 01:30:00 Europe/Warsaw',
  time '10:00 America/New_York', 1.5E-6143, 9999999999999999E369,
  170141183460469231731687303715884105727, 1234567890123456789012345678901234.5678);
insert into events values (2, timestamp '2021-10-31 02:30:00 Europe/Warsaw',
  time '23:59:59.9999 +05:30', -0.1, 0.3, -170141183460469231731687303715884105728, -0.0001);
insert into events (id, happened, daily) values (3, '2020-02-29 12:00', '12:00');
insert into published values (1, 'zażółć');
insert into included values (1);
insert into definer_owned (id) values (null);
commit;
