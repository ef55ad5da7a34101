-- The values of firebird4_additions.sql as text, so that a client of any release reads them the
-- same whatever the server's DataTypeCompatibility, and the publication, which the metadata
-- extract leaves out. The session's zone is named, so that local times don't depend on the
-- machine's.
set time zone 'Europe/Warsaw';
set list on;
select id, cast(happened as varchar(60)), cast(daily as varchar(60)),
  cast(local_time as varchar(30)), cast(amount as varchar(60)), cast(small_amount as varchar(40)),
  cast(big as varchar(50)), cast(wide as varchar(50)) from events order by id;
select * from published;
select * from included;
select * from definer_owned;
select * from as_definer;
select as_invoker(), counters.events_count() from rdb$database;
select rdb$publication_name, rdb$active_flag, rdb$auto_enable from rdb$publications order by 1;
select rdb$publication_name, rdb$table_name from rdb$publication_tables order by 1, 2;
select rdb$sql_security from rdb$database;
select rdb$relation_name, rdb$sql_security from rdb$relations where rdb$system_flag = 0
  order by 1;
