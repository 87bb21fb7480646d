--TEST--
vesk.audit=On writes an audit line for a write-logger's call that matched no rule
--INI--
vesk.install_dir={PWD}/install/basic
vesk.audit=On
error_log={PWD}/audit.log
--FILE--
<?php
var_dump(file_put_contents(__DIR__ . "/audit.out", "x"));
echo file_get_contents(__DIR__ . "/audit.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/audit.log");
@unlink(__DIR__ . "/audit.out");
?>
--EXPECTF--
int(1)
[%s] vesk: rule=- action=audit description=- function=file_put_contents script=%saudit.php line=2 param=%saudit.out
