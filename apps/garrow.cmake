corvalent_app(garrow DEPS corvalent_elfkit)
