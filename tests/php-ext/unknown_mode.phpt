--TEST--
A vesk.mode that is not block or detect is reported at start, and the module keeps blocking
--INI--
vesk.install_dir={PWD}/install/basic
vesk.mode=watch
error_log={PWD}/unknown_mode.log
--FILE--
<?php
var_dump(@system("echo vesk-forbidden"));
echo file_get_contents(__DIR__ . "/unknown_mode.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/unknown_mode.log");
?>
--EXPECTF--
bool(false)
[%s] vesk: vesk.mode=watch is not one of its values; block is used
[%s] vesk: rule=1001 action=block description="Forbidden command" function=system script=%sunknown_mode.php line=2 param="echo vesk-forbidden"
