--TEST--
vesk.fail_closed=On without a storage refuses the listed calls and says so at module start and per call
--INI--
vesk.install_dir={PWD}/install/empty
vesk.fail_closed=On
vesk.fail_closed_functions="system, exec, eval"
error_log={PWD}/fail_closed.log
--FILE--
<?php
var_dump(system("echo anything"));
var_dump(eval('return 1;'));
var_dump(str_rot13("not listed"));
echo file_get_contents(__DIR__ . "/fail_closed.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/fail_closed.log");
?>
--EXPECTF--
Warning: system(): Call refused by rule 0 (no storage attached (vesk.fail_closed)) in %s on line 2
bool(false)

Warning: eval(): Call refused by rule 0 (no storage attached (vesk.fail_closed)) in %s on line 3
bool(false)
string(10) "abg yvfgrq"
[%s] vesk: protection off: no storage: no .rules under %sinstall/empty/ (nor sigs/PA_RULES_VERSION/.rules); nothing is judged
[%s] vesk: fail-closed (vesk.fail_closed): system, exec, eval are refused while no storage is attached
[%s] vesk: rule=- action=block description="no storage attached (vesk.fail_closed)" function=system script=%sfail_closed.php line=2 param="echo anything"
[%s] vesk: rule=- action=block description="no storage attached (vesk.fail_closed)" function=eval script=%sfail_closed.php line=3 param="return 1;"
